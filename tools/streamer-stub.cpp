/*
 * streamer-stub: a stand-in for the video streamer. It publishes channel
 * objects /com/tesk/Streamer/Video/Channel/1..K with a writable int32
 * "Rotation", then takes the name com.tesk.Streamer, and prints every write
 * it receives. With --publish-late it does the two the other way round, as a
 * streamer that gets the order wrong.
 */

#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "command-line.h"

extern "C" GResource *streamer_stub_get_resource (void);

namespace {

const char summary[] =
	"Publishes K channels of com.tesk.Streamer.Video.Channel, then owns\n"
	"com.tesk.Streamer, and prints each write of \"Rotation\" it receives.\n"
	"\n"
	"Lines on standard output:\n"
	"  owned: com.tesk.Streamer, channels in MS ms  the name is owned first\n"
	"                                             (--publish-late)\n"
	"  ready: com.tesk.Streamer with K channels   the name is owned and the\n"
	"                                             channels are published\n"
	"  channel N: Rotation = DEGREES             a write was accepted\n"
	"  channel N: rejected Rotation = DEGREES    a write was refused (--reject),\n"
	"                                             with com.tesk.Streamer.Error.Rejected\n"
	"  lost: com.tesk.Streamer                   the name or the bus went away\n"
	"\n"
	"When it cannot own the name, it says why on standard error: the bus\n"
	"policy refuses this user, or another process owns it (and which).\n"
	"\n"
	"Where standard error is the journal's (a service under systemd), those\n"
	"lines and GLib's messages go to the journal as records with their priority;\n"
	"the lines above stay on standard output.\n"
	"\n"
	"A second SIGINT (Ctrl-C) or SIGTERM ends it at once, by that signal, also\n"
	"while it delays an answer (--delay-ms).\n"
	"\n"
	"Exit status: 0 after SIGINT or SIGTERM, 1 when the name cannot be owned\n"
	"or is lost, or the bus cannot be reached, 2 on bad usage.";

const char streamer_name[] = "com.tesk.Streamer";

const char interface_name[] = "com.tesk.Streamer.Video.Channel";

/* The error a rejected write is answered with: a name of the streamer's own,
 * never one a bus policy's refusal (AccessDenied) could be taken for. */
const char rejected_error_name[] = "com.tesk.Streamer.Error.Rejected";

enum StubError { STUB_ERROR_REJECTED };

GQuark
stub_error_quark ()
{
	static gsize quark = 0;
	static const GDBusErrorEntry entries[] = {
		{ STUB_ERROR_REJECTED, rejected_error_name },
	};
	g_dbus_error_register_error_domain ("streamer-stub-error-quark", &quark, entries,
	                                    G_N_ELEMENTS (entries));
	return static_cast<GQuark> (quark);
}

struct Stub;

struct Channel {
	Stub *stub;
	int number;
	gint32 rotation;
};

struct Stub {
	int delay_ms = 0;
	int kill_after = 0;
	int publish_late_ms = 0;
	int n_channels = 4;
	int n_answered = 0;
	GDBusConnection *connection = nullptr;
	GDBusInterfaceInfo *info = nullptr;
	std::vector<int> rejected;
	std::vector<std::unique_ptr<Channel>> channels;
	GMainLoop *loop = nullptr;
	int exit_status = 0;
};

bool
is_rejected (const Stub *stub, int number)
{
	for (int n : stub->rejected)
		if (n == number)
			return true;
	return false;
}

/* A crash, not an exit: the reply just given goes out first, and then the
 * bus sees the connection drop with nothing said. Runs before any call that
 * came in meanwhile is dispatched. */
gboolean
die (gpointer user_data)
{
	g_dbus_connection_flush_sync (static_cast<Stub *> (user_data)->connection, nullptr, nullptr);
	/* It does not return. */
	static_cast<void> (raise (SIGKILL));
	return G_SOURCE_REMOVE;
}

GVariant *
get_property (GDBusConnection *, const char *, const char *, const char *,
              const char *, GError **, gpointer user_data)
{
	/* The interface has one property; GDBus checks the name against it. */
	return g_variant_new_int32 (static_cast<Channel *> (user_data)->rotation);
}

gboolean
set_property (GDBusConnection *, const char *, const char *, const char *,
              const char *, GVariant *value, GError **error, gpointer user_data)
{
	auto channel = static_cast<Channel *> (user_data);
	/* GDBus has checked the signature against the interface: it is "i". */
	gint32 rotation = g_variant_get_int32 (value);

	if (channel->stub->delay_ms > 0)
		g_usleep (static_cast<gulong> (channel->stub->delay_ms) * 1000);

	if (is_rejected (channel->stub, channel->number)) {
		g_print ("channel %d: rejected Rotation = %d\n", channel->number, rotation);
		g_set_error (error, stub_error_quark (), STUB_ERROR_REJECTED,
		             "Channel %d does not accept writes", channel->number);
		return FALSE;
	}

	channel->rotation = rotation;
	g_print ("channel %d: Rotation = %d\n", channel->number, rotation);
	if (++channel->stub->n_answered == channel->stub->kill_after)
		g_idle_add_full (G_PRIORITY_HIGH, die, channel->stub, nullptr);
	return TRUE;
}

const GDBusInterfaceVTable channel_vtable = {
	nullptr, get_property, set_property, { nullptr },
};

void
end_with (Stub *stub, int status)
{
	stub->exit_status = status;
	g_main_loop_quit (stub->loop);
}

bool
publish_channels (Stub *stub, GError **error)
{
	for (int number = 1; number <= stub->n_channels; number++) {
		stub->channels.push_back (std::make_unique<Channel> (Channel { stub, number, 0 }));
		g_autofree char *path = g_strdup_printf ("/com/tesk/Streamer/Video/Channel/%d", number);
		if (g_dbus_connection_register_object (stub->connection, path, stub->info, &channel_vtable,
		                                       stub->channels.back ().get (), nullptr,
		                                       error) == 0) {
			g_prefix_error (error, "cannot publish %s: ", path);
			return false;
		}
	}
	return true;
}

void
say_ready (const Stub *stub)
{
	g_print ("ready: %s with %d channel%s\n", streamer_name, stub->n_channels,
	         stub->n_channels == 1 ? "" : "s");
}

gboolean
on_publish_late (gpointer user_data)
{
	auto stub = static_cast<Stub *> (user_data);
	g_autoptr(GError) error = nullptr;
	if (publish_channels (stub, &error)) {
		say_ready (stub);
	} else {
		tool_error ("streamer-stub: %s", error->message);
		end_with (stub, 1);
	}
	return G_SOURCE_REMOVE;
}

/* Who owns the name, as the bus daemon tells it: the unique name and the
 * process; NULL when no one does any more. */
char *
name_owner (GDBusConnection *connection)
{
	guint32 process = 0;
	g_autofree char *unique_name = tool_name_owner (connection, streamer_name, &process);
	if (unique_name == nullptr || process == 0)
		return static_cast<char *> (g_steal_pointer (&unique_name));
	return g_strdup_printf ("%s (process %u)", unique_name, process);
}

/* Asks for the name itself, rather than through GIO's name owning, so that
 * a refusal can say why: the bus policy, or another owner, and which. */
bool
own_name (GDBusConnection *connection, GError **error)
{
	/* DBUS_NAME_FLAG_DO_NOT_QUEUE: an owner there already is a refusal. */
	g_autoptr(GVariant) reply = tool_call_bus (connection, "RequestName",
	                                           g_variant_new ("(su)", streamer_name, 4u), "(u)", error);
	if (reply == nullptr) {
		if (g_error_matches (*error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
			g_prefix_error (error, "the bus policy does not let user %s own it: ",
			                g_get_user_name ());
		return false;
	}
	guint32 result = 0;
	g_variant_get (reply, "(u)", &result);
	if (result == 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */)
		return true;

	g_autofree char *owner = name_owner (connection);
	if (owner != nullptr)
		g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "another process owns it: %s",
		             owner);
	else
		g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
		             "another process owned it, and has let it go since");
	return false;
}

void
say_lost (Stub *stub)
{
	g_print ("lost: %s\n", streamer_name);
	end_with (stub, 1);
}

/* Nothing can take the name over (this stub does not allow replacement),
 * but should the bus say it is lost all the same, the stub ends as it does
 * when the bus goes. */
void
on_name_lost (GDBusConnection *, const char *, const char *, const char *, const char *,
              GVariant *, gpointer user_data)
{
	say_lost (static_cast<Stub *> (user_data));
}

void
on_closed (GDBusConnection *, gboolean, GError *, gpointer user_data)
{
	say_lost (static_cast<Stub *> (user_data));
}

gboolean
on_signal (gpointer user_data)
{
	g_main_loop_quit (static_cast<Stub *> (user_data)->loop);
	return G_SOURCE_REMOVE;
}

/* The number options: the least each takes, and the member it sets (none:
 * a channel to reject, added to the others). */
struct NumberOption {
	const char *long_name;
	char short_name;
	int min;
	int Stub::*member;
};

const NumberOption number_options[] = {
	{ "channels", 'k', 0, &Stub::n_channels },
	{ "reject", 'r', 1, nullptr },
	{ "delay-ms", 'd', 0, &Stub::delay_ms },
	{ "kill-after", '\0', 0, &Stub::kill_after },
	{ "publish-late", '\0', 0, &Stub::publish_late_ms },
};

/* Reads a number option's value; the error names the option as given, and
 * quotes the value as the host does its own. */
gboolean
parse_number_option (const char *option_name, const char *value, gpointer data, GError **error)
{
	auto stub = static_cast<Stub *> (data);
	bool is_long = g_str_has_prefix (option_name, "--");

	for (const NumberOption &option : number_options) {
		if (is_long ? !g_str_equal (option_name + 2, option.long_name)
		            : option.short_name == '\0' || option_name[1] != option.short_name)
			continue;
		gint64 number = 0;
		if (!tool_parse_number (value, option_name, option.min, G_MAXINT, &number, error))
			return FALSE;
		if (option.member != nullptr)
			stub->*option.member = static_cast<int> (number);
		else
			stub->rejected.push_back (static_cast<int> (number));
		return TRUE;
	}
	g_assert_not_reached ();
}

GDBusConnection *
connect_to_bus (const char *address, GError **error)
{
	if (address == nullptr) {
		GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error);
		if (bus == nullptr) {
			g_autofree char *tried = tool_system_bus_address ();
			g_prefix_error (error, "%s: ", tried);
		}
		return bus;
	}

	GDBusConnection *bus = g_dbus_connection_new_for_address_sync (
		address,
		static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
		                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		nullptr, nullptr, error);
	if (bus == nullptr)
		g_prefix_error (error, "%s: ", address);
	return bus;
}

} /* namespace */

int
main (int argc, char **argv)
{
	Stub stub;
	gboolean system = FALSE;
	g_autofree char *address = nullptr;

	tool_set_locale ("streamer-stub");
	tool_print_lines_at_once ();

	auto number_callback = reinterpret_cast<gpointer> (parse_number_option);
	const GOptionEntry entries[] = {
		{ "channels", 'k', 0, G_OPTION_ARG_CALLBACK, number_callback,
		  "Publish channels 1 to K (default 4)", "K" },
		{ "reject", 'r', 0, G_OPTION_ARG_CALLBACK, number_callback,
		  "Answer writes to CHANNEL with the error com.tesk.Streamer.Error.Rejected (may be "
		  "repeated)", "CHANNEL" },
		{ "delay-ms", 'd', 0, G_OPTION_ARG_CALLBACK, number_callback,
		  "Wait MS milliseconds before answering each write", "MS" },
		{ "kill-after", 0, 0, G_OPTION_ARG_CALLBACK, number_callback,
		  "Die by SIGKILL after answering N writes, as a crashing streamer would", "N" },
		{ "publish-late", 0, 0, G_OPTION_ARG_CALLBACK, number_callback,
		  "Own the name first and publish the channels MS milliseconds later, the wrong order "
		  "(default 0: publish first)", "MS" },
		{ "system", 's', 0, G_OPTION_ARG_NONE, &system,
		  "Use the system bus (the default; DBUS_SYSTEM_BUS_ADDRESS is honoured)", nullptr },
		{ "address", 'a', 0, G_OPTION_ARG_STRING, &address,
		  "Use the message bus at ADDR instead", "ADDR" },
		{ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
	};

	int usage = tool_parse_options (argc, argv, "- stand-in video streamer", summary, entries, &stub);
	if (usage != 0)
		return usage;
	for (int number : stub.rejected)
		if (number > stub.n_channels)
			return tool_usage_error ("--reject %d: there is no channel %d; channels are 1 to %d",
			                         number, number, stub.n_channels);
	if (system && address != nullptr)
		return tool_usage_error ("--system and --address exclude each other");

	g_autoptr(GError) error = nullptr;
	g_autoptr(GBytes) xml = g_resource_lookup_data (
		streamer_stub_get_resource (),
		"/com/tesk/Streamer/com.tesk.Streamer.Video.Channel.xml",
		G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
	g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml (
		static_cast<const char *> (g_bytes_get_data (xml, nullptr)), &error);
	g_assert_no_error (error);
	stub.info = g_dbus_node_info_lookup_interface (node, interface_name);

	g_autoptr(GDBusConnection) connection = connect_to_bus (address, &error);
	if (connection == nullptr) {
		tool_error ("streamer-stub: cannot reach the bus at %s", error->message);
		return 1;
	}
	stub.connection = connection;
	/* A lost bus or name ends the stub with status 1, once the loop runs. */
	g_dbus_connection_set_exit_on_close (connection, FALSE);
	g_signal_connect (connection, "closed", G_CALLBACK (on_closed), &stub);
	g_dbus_connection_signal_subscribe (connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
	                                    "NameLost", "/org/freedesktop/DBus", streamer_name,
	                                    G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost, &stub, nullptr);

	/* SIGINT and SIGTERM end it cleanly from before the name is taken on:
	 * whoever sees the name appear may stop it at once. */
	g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
	stub.loop = loop;
	if (!tool_stop_on_signals (on_signal, &stub, &error)) {
		tool_error ("streamer-stub: %s", error->message);
		return 1;
	}

	/* The objects exist before the name is taken, so that a watcher that
	 * sees the name appear can write at once; unless told otherwise. */
	if (stub.publish_late_ms == 0 && !publish_channels (&stub, &error)) {
		tool_error ("streamer-stub: %s", error->message);
		return 1;
	}
	if (!own_name (connection, &error)) {
		tool_error ("streamer-stub: cannot own %s: %s", streamer_name, error->message);
		return 1;
	}
	if (stub.publish_late_ms == 0) {
		say_ready (&stub);
	} else {
		g_print ("owned: %s, channels in %d ms\n", streamer_name, stub.publish_late_ms);
		g_timeout_add (static_cast<guint> (stub.publish_late_ms), on_publish_late, &stub);
	}
	g_main_loop_run (stub.loop);

	g_dbus_connection_flush_sync (connection, nullptr, nullptr);
	return stub.exit_status;
}
