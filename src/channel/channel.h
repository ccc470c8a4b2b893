// The launcher's message channel with the game's client and updater and with
// a second copy of the launcher.
#pragma once

#include <cstdint>
#include <string>

#include "channel/endpoint.h"
#include "channel/event_sink.h"
#include "channel/record.h"

namespace qm::channel {

inline constexpr char kLauncherWindowName[] = "QMMW_Main";

// "QMMW_client" + "p%d_i%d" and "QMMW_updater" + "p%d".
std::string ClientWindowName(int32_t product_id, int32_t index);
std::string UpdaterWindowName(int32_t product_id);

// Start-up's second single-instance guard. Creates "QMMW_Main"; while another
// instance owns it, looks again every 200 ms for up to 4000 ms; then, when the
// name is still taken, sends that instance LaunchAgain. 0 when this launcher
// owns the channel, 5 when another instance does (it has been told), 6 when
// the channel could not be started.
int InitMessageChannel();

// The function called on the channel thread when a second launcher starts.
// It must hand any window work or message box to the GUI thread without
// waiting for it: the channel thread answers no other record meanwhile.
using LaunchAgainCallback = void (*)();
void SetLaunchAgainCallback(LaunchAgainCallback callback);

// The sink of version, updater response, report, pong, log and gather records.
void SetChannelEventSink(UpdaterEventSink* sink);

// The account and password given to a game client or updater that asks for
// them; each cut to 255 bytes. Null reads as empty.
void SetChannelAccount(const char* account, const char* password);

int RequestUpdaterVersion(int32_t product_id);
int SendStartUpdating(int32_t product_id);
// 7 when the client's endpoint is missing, 8 when the launcher's own is,
// else 0 whatever the send gives.
int PingClient(int32_t product_id, int32_t index);
// 7 or 8 as above, else the send result (4 for a peer that does not answer
// within 1000 ms).
int PingUpdater(int32_t product_id);

// The dispatcher of "QMMW_Main".
void DispatchChannelMessage(const ChannelSender& sender, const std::string& self, int32_t type, int32_t reserved,
                            const uint8_t* payload, size_t n);

// The account hand-over answers only processes that the launcher started and
// their descendants. A starter of programs notes each child here (while it
// runs); a descendant of this process is recognised without it, and so is
// any member of the session of a noted child that leads its own session.
void NoteLaunchedProcess(int pid);
bool IsLaunchedProcessOrDescendant(int pid);

// Parent and start time of a process, from /proc; false when the process is
// gone.
bool ReadProcessParent(int pid, int* parent, unsigned long long* start_time);

}  // namespace qm::channel
