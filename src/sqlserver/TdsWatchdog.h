// The deadlines of a request: an attention at a query's time-out, the
// transport closed when even the attention is not answered, a login that
// outlives its time-out.
#pragma once

#include "core/KdDeadline.h"

namespace tarnell {

// How long the server may take to acknowledge an attention. Past that the
// transport is closed: a server that neither answers nor lets go must not
// hold the caller.
inline constexpr int TdsAttentionGraceSeconds = 5;
// How long draining a response to the acknowledgement may take in all: what
// the server had sent before it saw the attention is still on its way, so
// this is more generous; past it the session is given up.
inline constexpr int TdsDrainDeadlineSeconds = 30;

// A request's deadline: see TKdDeadline (one timer thread serves them all).
using TTDSWatchdog = TKdDeadline;

}  // namespace tarnell
