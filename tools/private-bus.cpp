#include "private-bus.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace {

const gint64 monitor_wait = 60 * G_TIME_SPAN_SECOND; /* only a fault takes that long */

std::string
text (const char *value)
{
	return value != nullptr ? value : "";
}

/*
 * Run as root, dbus-daemon raises its file descriptor limit to 65536 at
 * every start, whatever its configuration says, and where the hard limit is
 * lower and it may not raise that (in a container), it says "Failed to set
 * fd limit to 65536" and goes on with the limit it has, which is plenty for
 * a private bus. That line would be in every test's log.
 */
const char fd_limit_line[] = "Failed to set fd limit to ";

/* Passes each line the daemon writes on standard error on to ours, but the
 * one above, until the daemon has ended. */
gpointer
pass_on_errors (gpointer data)
{
	g_autoptr(GDataInputStream) errors = g_data_input_stream_new (G_INPUT_STREAM (data));
	g_object_unref (data);
	for (;;) {
		g_autofree char *line = g_data_input_stream_read_line (errors, nullptr, nullptr, nullptr);
		if (line == nullptr)
			return nullptr;
		if (strstr (line, fd_limit_line) == nullptr)
			g_printerr ("%s\n", line);
	}
}

} /* namespace */

GSubprocess *
spawn_child (const std::vector<std::string> &argv, GSubprocessFlags flags, GError **error)
{
	std::vector<const char *> args;
	args.reserve (argv.size () + 1);
	for (const auto &arg : argv)
		args.push_back (arg.c_str ());
	args.push_back (nullptr);

	g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new (flags);
	g_subprocess_launcher_set_child_setup (launcher, [] (gpointer) {
		prctl (PR_SET_PDEATHSIG, SIGKILL);
	}, nullptr, nullptr);
	return g_subprocess_launcher_spawnv (launcher, args.data (), error);
}

std::vector<std::string>
built_program (const char *path)
{
	std::vector<std::string> argv;
	const char *wrapper = g_getenv ("TEST_EXE_WRAPPER");
	if (wrapper != nullptr && *wrapper != '\0')
		argv.push_back (wrapper);
	argv.push_back (path);
	return argv;
}

/* An abstract socket: it leaves no file behind, whatever kills the daemon. */
PrivateBus::PrivateBus ()
	: address_ (std::string ("unix:abstract=rotation-bus-") + std::to_string (getpid ()) + "-" +
	            std::to_string (g_random_int ()))
{
}

PrivateBus::~PrivateBus ()
{
	stop (SIGKILL);
}

bool
PrivateBus::start (const char *config, bool quiet, GError **error)
{
	g_return_val_if_fail (!running (), false);

	/* The plug-in, and whatever this process spawns, reach it as the system
	 * bus. */
	if (g_strcmp0 (g_getenv ("DBUS_SYSTEM_BUS_ADDRESS"), address_.c_str ()) != 0)
		g_setenv ("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str (), TRUE);

	auto flags = static_cast<GSubprocessFlags> (G_SUBPROCESS_FLAGS_STDOUT_PIPE |
	                                            (quiet ? G_SUBPROCESS_FLAGS_STDERR_SILENCE
	                                                   : G_SUBPROCESS_FLAGS_STDERR_PIPE));
	daemon_ = spawn_child ({ "dbus-daemon", std::string ("--config-file=") + config,
	                         "--address=" + address_, "--nofork", "--print-address=1" },
	                       flags, error);
	if (daemon_ == nullptr)
		return false;
	if (!quiet)
		errors_ = g_thread_new ("bus-errors", pass_on_errors,
		                        g_object_ref (g_subprocess_get_stderr_pipe (daemon_)));

	/* It prints its address once it listens. */
	g_autoptr(GDataInputStream) output = g_data_input_stream_new (g_subprocess_get_stdout_pipe (daemon_));
	g_autofree char *line = g_data_input_stream_read_line (output, nullptr, nullptr, error);
	if (line == nullptr) {
		if (error != nullptr && *error == nullptr)
			g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
			             "dbus-daemon --config-file=%s --address=%s ended before it listened",
			             config, address_.c_str ());
		stop (SIGKILL);
		return false;
	}
	return true;
}

void
PrivateBus::stop (int signal_number)
{
	if (!running ())
		return;
	g_subprocess_send_signal (daemon_, signal_number);
	g_subprocess_wait (daemon_, nullptr, nullptr);
	/* Its standard error is at its end now, all of it passed on. */
	if (errors_ != nullptr)
		g_thread_join (static_cast<GThread *> (g_steal_pointer (&errors_)));
	g_clear_object (&daemon_);  // NOLINT(bugprone-sizeof-expression): GLib checks with sizeof that it is given the address of a pointer
}

const char *
PrivateBus::identifier () const
{
	return running () ? g_subprocess_get_identifier (daemon_) : nullptr;
}

BusMonitor::BusMonitor ()
{
	g_mutex_init (&lock_);
	g_cond_init (&seen_);
}

BusMonitor::~BusMonitor ()
{
	stop ();
	g_cond_clear (&seen_);
	g_mutex_clear (&lock_);
}

bool
BusMonitor::start (const char *address, GError **error)
{
	g_return_val_if_fail (connection_ == nullptr, false);

	connection_ = g_dbus_connection_new_for_address_sync (
		address,
		static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
		                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		nullptr, nullptr, error);
	if (connection_ == nullptr)
		return false;
	g_dbus_connection_set_exit_on_close (connection_, FALSE);
	/* In place before the call, so that no message shown to the monitor is
	 * ever answered. */
	g_dbus_connection_add_filter (connection_, on_message, this, nullptr);

	const char *every_message[] = { nullptr };
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
		connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
		"org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new ("(^asu)", every_message, 0u),
		nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
	if (reply == nullptr) {
		g_prefix_error (error, "cannot monitor the bus: ");
		stop ();
		return false;
	}
	return true;
}

void
BusMonitor::stop ()
{
	if (connection_ == nullptr)
		return;
	g_dbus_connection_close_sync (connection_, nullptr, nullptr);
	g_clear_object (&connection_);  // NOLINT(bugprone-sizeof-expression): GLib checks with sizeof that it is given the address of a pointer
}

GDBusMessage *
BusMonitor::on_message (GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                        gpointer user_data)
{
	auto self = static_cast<BusMonitor *> (user_data);

	/* What the bus says to this connection itself (the reply to
	 * BecomeMonitor, the name it was given) goes on as usual. */
	if (!incoming || g_strcmp0 (g_dbus_message_get_destination (message),
	                            g_dbus_connection_get_unique_name (connection)) == 0)
		return message;

	SeenMessage seen {
		g_dbus_message_get_message_type (message),
		g_dbus_message_get_serial (message),
		g_dbus_message_get_reply_serial (message),
		text (g_dbus_message_get_sender (message)),
		text (g_dbus_message_get_destination (message)),
		text (g_dbus_message_get_path (message)),
		text (g_dbus_message_get_interface (message)),
		text (g_dbus_message_get_member (message)),
		text (g_dbus_message_get_error_name (message)),
		text (g_dbus_message_get_signature (message)),
		{},
	};
	if (GVariant *body = g_dbus_message_get_body (message)) {
		g_autofree char *printed = g_variant_print (body, TRUE);
		seen.body = printed;
	}
	{
		g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&self->lock_);
		self->messages_.push_back (std::move (seen));
		g_cond_broadcast (&self->seen_);
	}

	/* A monitor may neither answer nor send: drop all it is shown. */
	g_object_unref (message);
	return nullptr;
}

bool
BusMonitor::take (GDBusConnection *connection, std::vector<SeenMessage> *messages, GError **error)
{
	g_return_val_if_fail (connection_ != nullptr, false);

	g_autoptr(GDBusMessage) ping = g_dbus_message_new_method_call (
		"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping");
	guint32 serial = 0;
	g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync (
		connection, ping, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, &serial, nullptr, error);
	if (reply == nullptr || g_dbus_message_to_gerror (reply, error)) {
		g_prefix_error (error, "cannot ping the bus: ");
		return false;
	}

	const std::string sender = g_dbus_connection_get_unique_name (connection);
	gint64 deadline = g_get_monotonic_time () + monitor_wait;
	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&lock_);
	for (;;) {
		auto is_ping = [&] (const SeenMessage &m) {
			return m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && m.serial == serial && m.sender == sender;
		};
		auto is_reply = [&] (const SeenMessage &m) {
			return m.type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && m.reply_serial == serial &&
			       m.destination == sender;
		};
		auto ping_seen = std::find_if (messages_.begin (), messages_.end (), is_ping);
		auto reply_seen = std::find_if (ping_seen, messages_.end (), is_reply);
		if (reply_seen != messages_.end ()) {
			messages->assign (messages_.begin (), ping_seen);
			messages_.erase (messages_.begin (), reply_seen + 1);
			return true;
		}
		if (!g_cond_wait_until (&seen_, &lock_, deadline)) {
			g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
			             "the monitor did not see %s's Ping and its reply", sender.c_str ());
			return false;
		}
	}
}
