/*
 * Load throws before binding anything, so Loaded stays false and Unload has nothing to undo,
 * whatever the call order.
 */
#include "core/MTSCall.h"

#include "core/KdExceptions.h"

namespace tarnell {

void RaiseDtcNotSupported() { throw Exception("MS DTC transactions not supported"); }

namespace MTSCall {

void Load() { RaiseDtcNotSupported(); }
void Unload() noexcept {}
bool Loaded() noexcept { return false; }
void DtcGetTransactionManagerEx() { throw Exception("Function is not linked"); }

}  // namespace MTSCall
}  // namespace tarnell
