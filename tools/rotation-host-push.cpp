/*
 * rotation-host: its own view of the streamer, and of the plug-in's push to
 * it, by which a wait reads on and a quit ends the host.
 */

#include <initializer_list>

#include "command-line.h"
#include "rotation-host.h"

namespace {

/* How long a quit waits at most for the plug-in to take in a streamer the
 * host has seen: it is on its way, dispatched on this thread like the
 * host's own watch. */
constexpr guint quit_wait_seconds = 10;

/* What the plug-in logs on this thread as its appeared callback begins the
 * push to the streamer, which the callback makes before it returns, and as
 * its vanished callback begins. */
const char plugin_push_begins[] = "com.tesk.Streamer is up, set the rotations properties.\n";
const char plugin_streamer_gone[] = "com.tesk.Streamer disappeared from DBus.\n";

/* The streamer is there for a script: the host sees its name owned, and
 * the plug-in has had its appearance and its push is over. */
bool
streamer_ready (const Host *host)
{
	return host->streamer_present && host->plugin_has_streamer;
}

/* A push may yet come: the host has not heard of the name yet, or sees a
 * streamer the plug-in has not taken in. */
bool
push_may_come (const Host *host)
{
	return !host->streamer_known || (host->streamer_present && !streamer_ready (host));
}

/* After each change of either view: waits that are met read on, and a quit
 * that waits for a push ends the host once none may come. */
void
settle (Host *host)
{
	if (host->quitting) {
		if (!push_may_come (host))
			end_host (host, 0);
		return;
	}
	if (!streamer_ready (host))
		return;
	for (Commands *commands : { &host->input, &host->control }) {
		if (commands->wait_timeout == 0)
			continue;
		g_source_remove (commands->wait_timeout);
		commands->wait_timeout = 0;
		g_print ("host: com.tesk.Streamer is on the system bus\n");
		read_next_command (commands);
	}
}

gboolean
on_push_over (gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->plugin_has_streamer = true;
	settle (host);
	return G_SOURCE_REMOVE;
}

void
on_streamer_appeared (GDBusConnection *, const char *, const char *, gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->streamer_known = true;
	host->streamer_present = true;
	settle (host);
}

void
on_streamer_vanished (GDBusConnection *, const char *, gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->streamer_known = true;
	host->streamer_present = false;
	settle (host);
}

gboolean
on_quit_timeout (gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->quit_timeout = 0;
	tool_error ("host: com.tesk.Streamer is on the system bus, and the plug-in has not pushed "
	            "to it within %u s; ending without that", quit_wait_seconds);
	end_host (host, 1);
	return G_SOURCE_REMOVE;
}

gboolean
on_wait_timeout (gpointer user_data)
{
	auto commands = static_cast<Commands *> (user_data);
	if (commands->host->streamer_present)
		tool_error ("host: %s:%u: com.tesk.Streamer is on the system bus, and the plug-in has "
		            "not pushed to it within %u s", commands->source, commands->line_number,
		            commands->wait_seconds);
	else
		tool_error ("host: %s:%u: com.tesk.Streamer did not appear on the system bus within %u s",
		            commands->source, commands->line_number, commands->wait_seconds);
	commands->wait_timeout = 0;
	end_host (commands->host, 1);
	return G_SOURCE_REMOVE;
}

} /* namespace */

/* The host's own view of the streamer, beside the plug-in's. Made before the
 * plug-in's, on a connection already open, so that its match and its first
 * GetNameOwner go out first: the bus answers in order, and its callbacks come
 * on this thread before the plug-in's, at start and at every change. Without
 * a bus the streamer is known to be absent, as the plug-in finds it. */
void
watch_streamer (Host *host)
{
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	if (bus == nullptr) {
		host->streamer_known = true;
		return;
	}
	host->streamer_watch = g_bus_watch_name_on_connection (bus, "com.tesk.Streamer",
	                                                       G_BUS_NAME_WATCHER_FLAGS_NONE,
	                                                       on_streamer_appeared,
	                                                       on_streamer_vanished, host, nullptr);
}

/* Follows the plug-in's view of the streamer from its records on this
 * thread: a push begins in its appeared callback and is over once that
 * returns, which an idle added now runs after; until then the plug-in has
 * not had the streamer. */
void
follow_plugin (Host *host, const char *message)
{
	if (g_thread_self () != host->main_thread)
		return;
	if (g_str_equal (message, plugin_push_begins)) {
		host->plugin_has_streamer = false;
		g_idle_add_full (G_PRIORITY_HIGH, on_push_over, host, nullptr);
	} else if (g_str_equal (message, plugin_streamer_gone)) {
		host->plugin_has_streamer = false;
	}
}

void
end_host (Host *host, int status)
{
	host->exit_status = status;
	g_main_loop_quit (host->loop);
}

/* A quit never ends the host between the appearance of a streamer and the
 * plug-in's push. */
void
quit_host (Host *host)
{
	host->quitting = true;
	if (!push_may_come (host)) {
		end_host (host, 0);
		return;
	}
	host->quit_timeout = g_timeout_add_seconds (quit_wait_seconds, on_quit_timeout, host);
}

/* Until the streamer is there, as streamer_ready() tells, or for at most
 * seconds. Without a bus it would never come: that ends the host at once. */
void
start_wait (Commands *commands, guint seconds)
{
	Host *host = commands->host;
	g_autoptr(GError) error = nullptr;
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
	if (bus == nullptr) {
		g_autofree char *address = tool_system_bus_address ();
		tool_error ("host: %s:%u: cannot reach the system bus at %s: %s", commands->source,
		            commands->line_number, address, error->message);
		end_host (host, 1);
		return;
	}
	if (streamer_ready (host)) {
		g_print ("host: com.tesk.Streamer is on the system bus\n");
		return;
	}
	commands->wait_seconds = seconds;
	commands->wait_timeout = g_timeout_add_seconds (seconds, on_wait_timeout, commands);
}
