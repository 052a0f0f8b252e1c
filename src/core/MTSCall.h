// The binding of the distributed transaction coordinator's entry. Linux has
// no coordinator: loading refuses with "MS DTC transactions not supported",
// as enlisting a connection does, and the entry stays the stub that fails
// with "Function is not linked".
#pragma once

namespace tarnell {

[[noreturn]] void RaiseDtcNotSupported();

namespace MTSCall {

// Binds the coordinator's entry; refuses here.
void Load();
// Releases the binding; nothing is bound here.
void Unload() noexcept;
bool Loaded() noexcept;
// The coordinator's transaction-manager entry: the unbound stub.
[[noreturn]] void DtcGetTransactionManagerEx();

}  // namespace MTSCall
}  // namespace tarnell
