#include "platform/recv_ring.h"

namespace velmora::platform {

// This system has no submission ring: every wait goes through the event loop.
std::unique_ptr<RecvRing> RecvRing::Open() { return nullptr; }

}  // namespace velmora::platform
