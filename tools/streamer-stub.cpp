/*
 * streamer-stub: a stand-in for the video streamer. It publishes channel
 * objects /com/tesk/Streamer/Video/Channel/1..K with a writable int32
 * "Rotation", then takes the name com.tesk.Streamer, and prints every write
 * it receives.
 */

#include <gio/gio.h>
#include <glib-unix.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

extern "C" GResource *streamer_stub_get_resource (void);

namespace {

const char summary[] =
	"Publishes K channels of com.tesk.Streamer.Video.Channel, then owns\n"
	"com.tesk.Streamer, and prints each write of \"Rotation\" it receives.\n"
	"\n"
	"Lines on standard output:\n"
	"  ready: com.tesk.Streamer with K channels   the name is owned\n"
	"  channel N: Rotation = DEGREES             a write was accepted\n"
	"  channel N: rejected Rotation = DEGREES    a write was refused (--reject)\n"
	"  lost: com.tesk.Streamer                   the name or the bus went away\n"
	"\n"
	"Exit status: 0 after SIGINT or SIGTERM, 1 when the name is lost or the\n"
	"bus cannot be reached, 2 on bad usage.";

const char interface_name[] = "com.tesk.Streamer.Video.Channel";

struct Stub;

struct Channel {
	Stub *stub;
	int number;
	gint32 rotation;
};

struct Stub {
	int delay_ms = 0;
	int kill_after = 0;
	int n_answered = 0;
	GDBusConnection *connection = nullptr;
	std::vector<int> rejected;
	std::vector<std::unique_ptr<Channel>> channels;
	GMainLoop *loop = nullptr;
	bool owned = false;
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
	raise (SIGKILL);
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
		g_set_error (error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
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
on_name_acquired (GDBusConnection *, const char *name, gpointer user_data)
{
	auto stub = static_cast<Stub *> (user_data);
	stub->owned = true;
	g_print ("ready: %s with %zu channels\n", name, stub->channels.size ());
}

void
on_name_lost (GDBusConnection *, const char *name, gpointer user_data)
{
	auto stub = static_cast<Stub *> (user_data);
	g_print ("lost: %s\n", name);
	if (!stub->owned)
		g_printerr ("streamer-stub: cannot own %s: another process owns it, or the bus "
		            "policy does not allow this user to own it\n", name);
	stub->exit_status = 1;
	g_main_loop_quit (stub->loop);
}

gboolean
on_signal (gpointer user_data)
{
	g_main_loop_quit (static_cast<Stub *> (user_data)->loop);
	return G_SOURCE_CONTINUE;
}

gboolean
parse_reject (const char *, const char *value, gpointer data, GError **error)
{
	auto stub = static_cast<Stub *> (data);
	char *end = nullptr;
	gint64 number = g_ascii_strtoll (value, &end, 10);

	if (*value == '\0' || *end != '\0' || number < 1 || number > G_MAXINT) {
		g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
		             "--reject takes a channel number from 1, not \"%s\"", value);
		return FALSE;
	}
	stub->rejected.push_back (static_cast<int> (number));
	return TRUE;
}

GDBusConnection *
connect_to_bus (const char *address, GError **error)
{
	if (address == nullptr)
		return g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, error);

	return g_dbus_connection_new_for_address_sync (
		address,
		static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
		                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
		nullptr, nullptr, error);
}

} /* namespace */

int
main (int argc, char **argv)
{
	Stub stub;
	int n_channels = 4;
	gboolean system = FALSE;
	g_autofree char *address = nullptr;

	setlocale (LC_ALL, "");
	/* One line per event, as it happens, also into a pipe. */
	setvbuf (stdout, nullptr, _IOLBF, 0);

	const GOptionEntry entries[] = {
		{ "channels", 'k', 0, G_OPTION_ARG_INT, &n_channels,
		  "Publish channels 1 to K (default 4)", "K" },
		{ "reject", 'r', 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer> (parse_reject),
		  "Answer writes to CHANNEL with an error (may be repeated)", "CHANNEL" },
		{ "delay-ms", 'd', 0, G_OPTION_ARG_INT, &stub.delay_ms,
		  "Wait MS milliseconds before answering each write", "MS" },
		{ "kill-after", 0, 0, G_OPTION_ARG_INT, &stub.kill_after,
		  "Die by SIGKILL after answering N writes, as a crashing streamer would", "N" },
		{ "system", 's', 0, G_OPTION_ARG_NONE, &system,
		  "Use the system bus (the default; DBUS_SYSTEM_BUS_ADDRESS is honoured)", nullptr },
		{ "address", 'a', 0, G_OPTION_ARG_STRING, &address,
		  "Use the message bus at ADDR instead", "ADDR" },
		{ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
	};

	g_autoptr(GOptionContext) context = g_option_context_new ("- stand-in video streamer");
	g_option_context_set_summary (context, summary);
	g_autoptr(GOptionGroup) group = g_option_group_new (nullptr, nullptr, nullptr, &stub, nullptr);
	g_option_group_add_entries (group, entries);
	g_option_context_set_main_group (context, static_cast<GOptionGroup *> (g_steal_pointer (&group)));

	g_autoptr(GError) error = nullptr;
	if (!g_option_context_parse (context, &argc, &argv, &error)) {
		g_printerr ("streamer-stub: %s\n", error->message);
		return 2;
	}
	if (argc > 1) {
		g_printerr ("streamer-stub: unexpected argument \"%s\"\n", argv[1]);
		return 2;
	}
	if (n_channels < 0 || stub.delay_ms < 0 || stub.kill_after < 0) {
		g_printerr ("streamer-stub: --channels, --delay-ms and --kill-after take a number from 0\n");
		return 2;
	}
	for (int number : stub.rejected) {
		if (number > n_channels) {
			g_printerr ("streamer-stub: --reject %d: there is no channel %d; channels are 1 to %d\n",
			            number, number, n_channels);
			return 2;
		}
	}
	if (system && address != nullptr) {
		g_printerr ("streamer-stub: --system and --address exclude each other\n");
		return 2;
	}

	g_autoptr(GBytes) xml = g_resource_lookup_data (
		streamer_stub_get_resource (),
		"/com/tesk/Streamer/com.tesk.Streamer.Video.Channel.xml",
		G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
	g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml (
		static_cast<const char *> (g_bytes_get_data (xml, nullptr)), &error);
	g_assert_no_error (error);
	GDBusInterfaceInfo *info = g_dbus_node_info_lookup_interface (node, interface_name);

	g_autoptr(GDBusConnection) connection = connect_to_bus (address, &error);
	if (connection == nullptr) {
		g_printerr ("streamer-stub: cannot reach the bus: %s\n", error->message);
		return 1;
	}
	stub.connection = connection;
	/* A lost bus ends the stub through the name-lost callback. */
	g_dbus_connection_set_exit_on_close (connection, FALSE);

	/* The objects exist before the name is taken, so that a watcher that
	 * sees the name appear can write at once. */
	for (int number = 1; number <= n_channels; number++) {
		stub.channels.push_back (std::make_unique<Channel> (Channel { &stub, number, 0 }));
		g_autofree char *path = g_strdup_printf ("/com/tesk/Streamer/Video/Channel/%d", number);
		if (g_dbus_connection_register_object (connection, path, info, &channel_vtable,
		                                       stub.channels.back ().get (), nullptr, &error) == 0) {
			g_printerr ("streamer-stub: cannot publish %s: %s\n", path, error->message);
			return 1;
		}
	}

	stub.loop = g_main_loop_new (nullptr, FALSE);
	guint owner_id = g_bus_own_name_on_connection (connection, "com.tesk.Streamer",
	                                               G_BUS_NAME_OWNER_FLAGS_NONE,
	                                               on_name_acquired, on_name_lost,
	                                               &stub, nullptr);
	g_unix_signal_add (SIGINT, on_signal, &stub);
	g_unix_signal_add (SIGTERM, on_signal, &stub);

	g_main_loop_run (stub.loop);

	g_bus_unown_name (owner_id);
	g_dbus_connection_flush_sync (connection, nullptr, nullptr);
	g_main_loop_unref (stub.loop);
	return stub.exit_status;
}
