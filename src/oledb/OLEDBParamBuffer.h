// The parameter values of the OLE DB family in one accessor buffer: each
// parameter (or loader column) has a slot of a 4-byte status, an 8-byte
// length and its value, in the form its internal type is bound in. The
// command sends its parameters this way, the fast loader its rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "core/Blob.h"
#include "core/ParamDesc.h"
#include "platform/OleDb.h"

namespace tarnell {

enum class TMSProvider : uint8_t;

struct TOLEDBParamBinding {
  com::DBBINDING Binding;
  size_t ValueSize = 0;
  // A large value that may come back (output, input-output, result) travels
  // as a sequential stream both ways: the slot holds the stream pointer and
  // the binding asks for Object (its pObject to be pointed at it).
  bool Streamed = false;
  // A table-valued parameter: the slot holds the IRowset of its rows
  // (Object asks for IRowset).
  bool TableValued = false;
  com::DBOBJECT Object;
};

// The input streams of one execution and the copies of the values they
// read, kept until the provider's output streams have been read.
struct TOLEDBParamStreams {
  std::vector<Ref<TBlob>> Blobs;
  std::vector<com::ComPtr<com::ISequentialStream>> Streams;
  std::vector<com::ComPtr<com::IRowset>> Rowsets;  // of the table-valued parameters
  bool Holds(const com::ISequentialStream* stream) const {
    for (const auto& held : Streams)
      if (held.Get() == stream) return true;
    return false;
  }
};

bool IsOutputParam(TParamDirection direction);
// The parameter's internal type; an untyped one's is that of its value.
uint16_t ParamDataType(const TParamDesc& param);
bool IsInputParam(TParamDirection direction);
// The binding of `param` as column or parameter `ordinal`, at `offset` in the
// buffer, which then grows by the slot's room. A large value is streamed when
// it may come back, or always with `streamLarge` (the loader's rows, whose
// large values have no room in the row buffer).
TOLEDBParamBinding MakeParamBinding(const TParamDesc& param, TMSProvider provider, com::DBORDINAL ordinal,
                                    size_t& offset, bool streamLarge = false);
// The parameter's input value (or null status) into its slot; an output-only
// parameter gets status 0 and no value. A value longer than the slot holds
// raises and leaves the slot as it was: a value is never cut.
void WriteParamValue(const TParamDesc& param, const TOLEDBParamBinding& binding, uint8_t* buffer);
// The value of a slot back into the parameter.
void ReadParamValue(TParamDesc& param, const TOLEDBParamBinding& binding, const uint8_t* buffer);
// A streamed slot: the input value as a stream over a copy of it, or over the
// value itself when it is a large-value object (either kept in `keep`);
// output only: no stream.
void WriteStreamedParamValue(const TParamDesc& param, const TOLEDBParamBinding& binding, uint8_t* buffer,
                             TOLEDBParamStreams& keep);
// A streamed slot's output: the provider's stream read whole into the
// parameter and released. A slot still holding one of `keep`'s input
// streams (the provider gave none back) leaves the parameter as it is.
// The failing result of a stream read, or S_OK.
com::HRESULT ReadStreamedParamValue(TParamDesc& param, const TOLEDBParamBinding& binding, uint8_t* buffer,
                                    const TOLEDBParamStreams& keep);

}  // namespace tarnell
