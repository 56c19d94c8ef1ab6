/*
 * What each way of a change puts on the bus, as a monitor of the private bus
 * sees it (org.freedesktop.DBus.Monitoring.BecomeMonitor), outside the timed
 * runs: every message while it runs, per change, and the sequence of one.
 */
#include "bench.h"

namespace {

/* A message as the report names it. */
std::string
summary (const SeenMessage &message)
{
	switch (message.type) {
	case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
		return message.member;
	case G_DBUS_MESSAGE_TYPE_SIGNAL:
		return "signal " + message.member;
	case G_DBUS_MESSAGE_TYPE_ERROR:
		return "error " + message.error_name;
	default:
		return "reply";
	}
}

/* Every message on the bus while the way writes count changes. */
std::vector<SeenMessage>
monitored (BusMonitor &monitor, Live &live, Way way, int count)
{
	std::vector<SeenMessage> seen;
	g_autoptr(GError) error = nullptr;
	if (!monitor.take (live.bus, &seen, &error)) /* what came before */
		die ("monitor", error);

	for (int i = 0; i < count; i++) {
		change (way, live);
		run_pending ();
	}
	if (!monitor.take (live.bus, &seen, &error))
		die ("monitor", error);
	return seen;
}

} /* namespace */

std::vector<BusUse>
measure_bus_use (Live &live)
{
	BusMonitor monitor;
	g_autoptr(GError) error = nullptr;
	if (!monitor.start (g_getenv ("DBUS_SYSTEM_BUS_ADDRESS"), &error))
		die ("monitor", error);

	begin_phase ("what each way puts on the bus", n_bus_ways, "way");
	std::vector<BusUse> uses;
	for (int w = 0; w < n_bus_ways; w++) {
		const Way way = static_cast<Way> (w);
		const int count = way == SCRIPTED ? 10 : 100;
		BusUse use {};
		for (const auto &message : monitored (monitor, live, way, count)) {
			use.messages++;
			if (message.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
				use.calls++;
			else if (message.type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
			         message.type == G_DBUS_MESSAGE_TYPE_ERROR)
				use.replies++;
		}
		use.messages /= count;
		use.calls /= count;
		use.replies /= count;
		for (const auto &message : monitored (monitor, live, way, 1))
			use.sequence += (use.sequence.empty () ? "" : ", ") + summary (message);
		uses.push_back (use);
		phase_step (w + 1);
	}
	end_phase ();
	return uses;
}
