// The notification dispatcher's library-side entries: the own handler, posting and the hotplug path.
#pragma once

#include <orvik/hotplug.h>
#include <orvik/quensa.h>

namespace orvik {

// Adds the library's own batch handler and starts the notification thread
// when there is none; true when the handler was added.
bool RegisterOwnHandler(LinuxEx::QuensaCallBack fn, void* context);
// Removes it; when no own handler is left the dispatcher is stopped (its
// thread joined) and freed.
void UnregisterOwnHandler(LinuxEx::QuensaCallBack fn);

// Puts a user notification (or a suspend or resume record) at the end of
// the process-wide posting queue, in the order of the calls.
void QueueUserNotification(const quensa_message& record);
// Delivers what the posting queue holds, in order, on this thread, unless
// another thread is already doing it (then that thread delivers it). Never
// call it while holding the library mutex.
void DrainUserNotifications();
// QueueUserNotification then DrainUserNotifications.
void PostUserNotification(const quensa_message& record);

// The dispatcher's hotplug function, applied to the current dispatcher.
void DeliverHotplugMessage(const LinuxEx::LinuxKernelHotplugMessage* messages);

// Dispatcher state: 0 running, 4 the last read failed, 5 stop requested,
// 1 stopped; -1 when there is no dispatcher.
int DispatcherState();

// Waits until every reader stopped by a handler on itself (a callback that
// shut the library down) has ended. Not from a handler on such a reader.
void WaitForStoppedReaders();

}  // namespace orvik
