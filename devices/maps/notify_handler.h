// Internal state of the notification handlers that tests reset.
#pragma once

namespace orvik {

// Forgets that the system has shown change events (see LinexHandleQuensaMessageNotify).
void ResetChangeEventsSeenForTesting();

}  // namespace orvik
