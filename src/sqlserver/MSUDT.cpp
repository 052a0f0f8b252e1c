/*
 * Sends a dispatcher's loading, member look-up and calls through one private raiser, so they fail
 * alike whatever the arguments.
 */
#include "sqlserver/MSUDT.h"

namespace tarnell {

// `operation` opens the message, so callers pass a capitalised phrase that reads on into "of CLR
// user-defined type".
void TUDTDispatcher::RaiseNotSupported(const char* operation) const {
  throw EMSUDTError(UDTNotImplemented,
                    Utf8ToUtf16(std::string(operation)) + u" of CLR user-defined type " + FUDTName + u" (" +
                        FAssemblyTypename +
                        u") is not supported: the .NET runtime is not available on this platform; the value's "
                        u"bytes can be read as binary data");
}

void TUDTDispatcher::InitUDTProxy() { RaiseNotSupported("Loading the component"); }

// No value is returned here or in Invoke, which holds only while RaiseNotSupported stays
// [[noreturn]] and throws on every path.
int32_t TUDTDispatcher::GetIDsOfNames(WideStringView) { RaiseNotSupported("Looking up a member"); }

Variant TUDTDispatcher::Invoke(int32_t, uint16_t, const std::vector<Variant>&) { RaiseNotSupported("Calling a member"); }

}  // namespace tarnell
