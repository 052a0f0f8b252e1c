/*
 * Registers the OLE DB classes as the SQL Server connection's provider family while the module
 * runs. Starting publishes a table of factories, and stopping withdraws it by setting a null
 * family.
 */
#include "oledb/OLEDBModule.h"

#include "oledb/OLEDBCommand.h"
#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBLoader.h"
#include "oledb/OLEDBMetaData.h"
#include "oledb/OLEDBRecordSet.h"
#include "oledb/OLEDBTransaction.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

namespace {

std::unique_ptr<TKdConnector> NewOLEDBConnector(TMSSQLConnection* owner) {
  return std::make_unique<TOLEDBConnector>(owner);
}

// The entries are positional, so their order has to match the fields of TMSOLEDBFamily.
constexpr TMSOLEDBFamily kFamily = {
    NewOLEDBConnector,
    NewTransactionOf<TOLEDBTransaction>,
    NewCommandOf<TOLEDBCommand>,
    NewRecordSetOf<TOLEDBRecordSet>,
    [] { return std::unique_ptr<TKdLoader>(std::make_unique<TOLEDBLoader>()); },
    NewOLEDBMetaData,
};

void StartOLEDBModule() { SetOLEDBFamily(&kFamily); }
void StopOLEDBModule() { SetOLEDBFamily(nullptr); }

}  // namespace

const TModuleInfo kOLEDBModule = {"OLE DB family", StartOLEDBModule, StopOLEDBModule};

void EnsureOLEDBStarted() {
  static const TModuleInfo* const kModules[] = {&kOLEDBModule};
  // The core has to be up before the family's module starts.
  EnsureCoreStarted();
  StartupModules(kModules);
}

}  // namespace tarnell
