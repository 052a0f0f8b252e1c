// The SQL Server keywords of a connection string: server, database, login,
// tunnels and the session options, each with its synonyms and default.
#pragma once

#include "core/KdConnectionString.h"

namespace tarnell {

// Server and database, the keywords every SQL Server builder shares.
class TCustomMSConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  using TConnectionStringBuilder::TConnectionStringBuilder;

 protected:
  void DefineParams() override;
};

class TMSConnectionStringBuilder : public TCustomMSConnectionStringBuilder {
 public:
  using TCustomMSConnectionStringBuilder::TCustomMSConnectionStringBuilder;

 protected:
  void DefineParams() override;
  Variant TextToValue(const TConnectionStringParam& param, WideStringView text) const override;
  // Unquoted values hold only a safe set of characters (passwords are exempt).
  void ValidateParamValue(WideStringView name, WideStringView value, bool quoted) const override;
  // A refused secret never shows its value in the message.
  void ReadParam(const TConnectionStringParam& param, WideStringView keyword, WideStringView value) override;
};

}  // namespace tarnell
