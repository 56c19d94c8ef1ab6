/*
 * librotation-service-plugin-streamer: keeps the video streamer's "Rotation"
 * of every channel equal to the rotation service's current-rotation.
 *
 * The rotation service loads this module and calls
 * rotation_service_plugin_init() once with its host object. From then on the
 * module works from callbacks only: GIO reports the streamer's bus name
 * appearing and vanishing, and GObject reports every change of a channel's
 * rotation, on whichever thread made it.
 */

#include <gio/gio.h>
#include <gmodule.h>

#include <atomic>

namespace {

struct MappedProperty {
	const char *property_name; /* on a channel object */
	const char *dbus_property; /* on the streamer's channel interface */
	GType gtype;
};

/* Constant-initialised, so it is safe in a module loaded with dlopen. */
const MappedProperty mapped_properties[] = {
	{ "current-rotation", "Rotation", G_TYPE_INT },
	{ nullptr, nullptr, G_TYPE_NONE },
};

/* Serialises full pushes, presence changes and change forwarding. Its
 * lockers, like the call's reply, are g_autoptr() locals held for their
 * cleanup alone, marked G_GNUC_UNUSED where GLib's own G_MUTEX_AUTO_LOCK()
 * marks its locker: Clang takes them for unused variables. */
GMutex streamer_lock;
/* Whether the streamer owns its name; read and written under streamer_lock. */
int streamer_up = FALSE;

/*
 * The channel this thread reads a property of under streamer_lock, if any. A
 * host getter that emits a change notification would otherwise re-enter
 * property_notify() on this thread and block forever on the lock it holds.
 */
thread_local GObject *reading_channel = nullptr;

/*
 * The "notify" emission this thread is in. GObject does not nest a channel's
 * notification inside an emission of that channel's, on any thread: it
 * restarts the running emission once the current handler returns. That is
 * how changes made on other threads while a change is written arrive, and
 * every such restart is honoured. But a getter that notifies its own channel
 * would restart every emission in which property_notify() reads, for ever.
 * Such a getter shows itself at the first full push, which reads every
 * channel outside its emissions; for those channels a restart is honoured
 * once, since another handler may have changed the value, and then the
 * emission is left to end. notify_emission_done() runs when an emission
 * completes, restarted or not.
 */
struct NotifyEmission {
	GObject *channel;
	guint passes;
};
thread_local NotifyEmission notify_emission = { nullptr, 0 };

/*
 * GIO's name watch gives up for good when it cannot reach the bus at start or
 * when its connection is closed later, and the plug-in then never forwards
 * again: the host must hear of it. bus_connection_watched is touched by the
 * watch's callbacks only, under streamer_lock; bus_lost_told may be set from
 * the connection's own context too, so it is atomic, and a word wide: a
 * compiler may leave the exchange of a single byte to libatomic (GCC 12 for
 * RISC-V does), which the module does not link.
 */
bool bus_connection_watched = false;
std::atomic<gboolean> bus_lost_told { FALSE };

/* One channel's subscription record: the streamer object path to write to,
 * and whether the channel's getter notifies the channel itself. Owned by the
 * change subscription and freed by free_channel_path(). */
struct ChannelPath {
	char *path;
	int getter_notifies; /* atomic */
};

const char *
get_variant_type_from_gtype (GType gtype)
{
	if (gtype == G_TYPE_INT)
		return "i";

	g_assert_not_reached ();
}

/*
 * The host promises channel objects with a readable int current-rotation.
 * Reading an element that breaks the promise would write GLib's default 0,
 * a value the host never had, or end the host in an assertion at its first
 * change. Returns what is wrong with the element, or NULL when it keeps the
 * promise for every mirrored property.
 */
char *
describe_bad_channel (gpointer element)
{
	if (element == nullptr)
		return g_strdup ("is NULL");
	if (!G_IS_OBJECT (element))
		return g_strdup ("is not a GObject");

	GObjectClass *klass = G_OBJECT_GET_CLASS (element);
	const char *type_name = G_OBJECT_TYPE_NAME (element);
	for (const MappedProperty *mp = mapped_properties; mp->property_name != nullptr; mp++) {
		GParamSpec *pspec = g_object_class_find_property (klass, mp->property_name);
		if (pspec == nullptr)
			return g_strdup_printf ("of type %s has no \"%s\" property", type_name,
			                        mp->property_name);
		if ((pspec->flags & G_PARAM_READABLE) == 0)
			return g_strdup_printf ("of type %s has a \"%s\" property that cannot be read",
			                        type_name, mp->property_name);
		if (G_PARAM_SPEC_VALUE_TYPE (pspec) != mp->gtype)
			return g_strdup_printf ("of type %s has a \"%s\" property of type %s, not %s",
			                        type_name, mp->property_name,
			                        g_type_name (G_PARAM_SPEC_VALUE_TYPE (pspec)),
			                        g_type_name (mp->gtype));
	}
	return nullptr;
}

/* Element i of the host's array as a channel object; NULL, with a warning
 * that names the channel and what is wrong and says what is not done, when
 * it cannot be read. */
GObject *
usable_channel (GArray *channels, guint i, const char *not_done)
{
	gpointer element = g_array_index (channels, gpointer, i);
	g_autofree char *fault = describe_bad_channel (element);
	if (fault != nullptr) {
		g_warning ("Channel %u %s; %s.", i + 1, fault, not_done);
		return nullptr;
	}
	return G_OBJECT (element);
}

void
read_channel_property (GObject *channel, const char *name, GValue *value)
{
	reading_channel = channel;
	g_object_get_property (channel, name, value);
	reading_channel = nullptr;
}

/* One synchronous Properties.Set on the streamer, with a proxy of its own. */
gboolean
set_streamer_property (const char *object_path,
                       const char *property,
                       GVariant *value,
                       GError **error)
{
	g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_for_bus_sync (
		G_BUS_TYPE_SYSTEM,
		static_cast<GDBusProxyFlags> (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
		                              G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
		nullptr, "com.tesk.Streamer", object_path,
		"org.freedesktop.DBus.Properties", nullptr, error);
	if (proxy == nullptr)
		return FALSE;

	g_debug ("set property '%s' in '%s' of '%s'.", property,
	         "com.tesk.Streamer.Video.Channel", object_path);

	g_autoptr(GVariant) G_GNUC_UNUSED reply = g_dbus_proxy_call_sync (
		proxy, "Set",
		g_variant_new ("(ssv)", "com.tesk.Streamer.Video.Channel", property, value),
		G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);

	/* The reply carries nothing; only the error tells the outcome. */
	return *error == nullptr;
}

void
warn_bus_lost_once (const char *what)
{
	if (!bus_lost_told.exchange (TRUE))
		g_warning ("%s; rotations are not forwarded to com.tesk.Streamer until the "
		           "rotation service restarts.", what);
}

void
on_bus_closed (GDBusConnection *connection,
               gboolean remote_peer_vanished,
               GError *error,
               gpointer user_data)
{
	(void) connection;
	(void) remote_peer_vanished;
	(void) error;
	(void) user_data;

	warn_bus_lost_once ("The system bus connection was closed");
}

/*
 * The watch reports a closed connection to the vanished callback only when
 * the name had an owner, so the plug-in connects to the connection's "closed"
 * signal itself, in the first watch callback that is handed the connection.
 */
void
watch_bus_connection (GDBusConnection *connection)
{
	if (bus_connection_watched)
		return;
	bus_connection_watched = true;

	g_signal_connect (connection, "closed", G_CALLBACK (on_bus_closed), nullptr);
	/* Closed before the handler was there: "closed" is not emitted again. */
	if (g_dbus_connection_is_closed (connection))
		on_bus_closed (connection, TRUE, nullptr, nullptr);
}

void
on_streamer_name_appeared (GDBusConnection *connection,
                           const char *name,
                           const char *name_owner,
                           gpointer user_data)
{
	auto channels = static_cast<GArray *> (user_data);

	(void) name_owner;

	g_assert (g_strcmp0 (name, "com.tesk.Streamer") == 0);
	g_debug ("com.tesk.Streamer is up, set the rotations properties.\n");

	/* Held across every round trip, so that a change made meanwhile on another
	 * thread waits and then writes its value after the push. */
	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&streamer_lock);
	watch_bus_connection (connection);

	/* The host may append to the array it gave us: read its length anew, and
	 * check each element, old or new, before it is read. */
	for (guint i = 0; i < channels->len; i++) {
		GObject *channel = usable_channel (channels, i, "not writing it to com.tesk.Streamer");
		if (channel == nullptr)
			continue;
		g_autofree char *path = g_strdup_printf ("/com/tesk/Streamer/Video/Channel/%d",
		                                         static_cast<int> (i + 1));

		for (const MappedProperty *mp = mapped_properties; mp->property_name != nullptr; mp++) {
			GValue property_value = G_VALUE_INIT;
			g_autoptr(GError) error = nullptr;

			g_value_init (&property_value, mp->gtype);
			read_channel_property (channel, mp->property_name, &property_value);
			g_assert (G_VALUE_HOLDS (&property_value, mp->gtype));

			g_autoptr(GVariant) value = g_dbus_gvalue_to_gvariant (
				&property_value, G_VARIANT_TYPE (get_variant_type_from_gtype (mp->gtype)));
			g_value_unset (&property_value);

			if (!set_streamer_property (path, mp->dbus_property, value, &error))
				g_warning ("%s.", error->message);
		}
	}

	streamer_up = TRUE;
}

void
on_streamer_name_disappeared (GDBusConnection *connection,
                              const char *name,
                              gpointer user_data)
{
	(void) user_data;

	g_assert (g_strcmp0 (name, "com.tesk.Streamer") == 0);
	g_debug ("com.tesk.Streamer disappeared from DBus.\n");

	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&streamer_lock);
	streamer_up = FALSE;

	/* No connection: the watch could not reach the bus, or its connection
	 * closed while the streamer was up, which on_bus_closed() tells. */
	if (connection != nullptr)
		watch_bus_connection (connection);
	else if (!bus_connection_watched)
		warn_bus_lost_once ("Cannot connect to the system bus");
}

/* Whether this notification is an echo of the plug-in's own read of the
 * channel, to be skipped with a debug line: one emitted by a host getter
 * while this thread reads a channel under the lock (the push or change that
 * reads writes what it read), or a restart of an emission of a channel whose
 * getter notifies itself, past the one restart honoured. */
bool
is_echo_of_own_read (GObject *channel, ChannelPath *channel_path, GParamSpec *pspec)
{
	if (reading_channel != nullptr) {
		if (reading_channel == channel)
			g_atomic_int_set (&channel_path->getter_notifies, TRUE);
		g_debug ("Skipping notification for '%s' property emitted while reading a channel.",
		         g_param_spec_get_name (pspec));
		return true;
	}
	if (notify_emission.channel != channel)
		notify_emission = { channel, 0 };
	if (++notify_emission.passes > 2 && g_atomic_int_get (&channel_path->getter_notifies)) {
		g_debug ("Skipping notification for '%s' property: its emission restarted again.",
		         g_param_spec_get_name (pspec));
		return true;
	}
	return false;
}

void
property_notify (GObject *channel, GParamSpec *pspec, gpointer user_data)
{
	auto channel_path = static_cast<ChannelPath *> (user_data);

	if (is_echo_of_own_read (channel, channel_path, pspec))
		return;

	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&streamer_lock);

	if (!streamer_up) {
		g_debug ("property_notify called but streamer is not up");
		return;
	}

	const char *name = g_param_spec_get_name (pspec);
	g_debug ("Received notification for '%s' property.", name);

	GType obj_type = G_PARAM_SPEC_VALUE_TYPE (pspec);

	const MappedProperty *mp = mapped_properties;
	while (mp->property_name != nullptr && g_strcmp0 (mp->property_name, name) != 0)
		mp++;
	if (mp->property_name == nullptr)
		return;

	const char *variant_type = get_variant_type_from_gtype (obj_type);

	/* Write what the channel holds now, not what it held when notified. */
	GValue obj_value = G_VALUE_INIT;
	g_value_init (&obj_value, obj_type);
	read_channel_property (channel, name, &obj_value);
	g_assert (G_VALUE_HOLDS (&obj_value, obj_type));

	g_autoptr(GVariant) value = g_dbus_gvalue_to_gvariant (&obj_value, G_VARIANT_TYPE (variant_type));
	g_value_unset (&obj_value);

	g_autoptr(GError) error = nullptr;
	if (!set_streamer_property (channel_path->path, mp->dbus_property, value, &error))
		g_warning ("%s.", error->message);
}

void
notify_emission_done (GObject *channel, GParamSpec *pspec, gpointer user_data)
{
	(void) pspec;
	(void) user_data;

	if (notify_emission.channel == channel)
		notify_emission = { nullptr, 0 };
}

void
free_channel_path (gpointer data, GClosure *closure)
{
	auto channel_path = static_cast<ChannelPath *> (data);

	(void) closure;

	g_free (channel_path->path);
	g_free (channel_path);
}

/* Connects property_notify(), and notify_emission_done() after it, to every
 * mirrored property of every channel; an element that cannot be read as a
 * channel is skipped with a warning. */
void
subscribe_to_channels (GArray *channels)
{
	for (guint i = 0; i < channels->len; i++) {
		GObject *channel = usable_channel (channels, i, "not forwarding its changes");
		if (channel == nullptr)
			continue;

		for (const MappedProperty *mp = mapped_properties; mp->property_name != nullptr; mp++) {
			/* Each subscription owns its record and frees it when the
			 * channel object is finalised. */
			auto channel_path = g_new0 (ChannelPath, 1);
			channel_path->path = g_strdup_printf ("/com/tesk/Streamer/Video/Channel/%d",
			                                       static_cast<int> (i + 1));

			g_autofree char *signal = g_strdup_printf ("notify::%s", mp->property_name);
			g_debug ("Connect to '%s' for channel %d from streamer plugin.", signal,
			         static_cast<int> (i));

			gulong id = g_signal_connect_data (channel, signal, G_CALLBACK (property_notify),
			                                   channel_path, free_channel_path,
			                                   static_cast<GConnectFlags> (0));
			if (id == 0) {
				g_warning ("Failed to connect to '%s' for channel %d from streamer plugin.",
				           mp->property_name, static_cast<int> (i));
				/* No subscription took it. */
				free_channel_path (channel_path, nullptr);
				continue;
			}
			g_signal_connect_after (channel, signal, G_CALLBACK (notify_emission_done), nullptr);
		}
	}
}

/* The host's channel array with a reference of our own, or NULL with a
 * warning when the host object has none to give. */
GArray *
get_host_channels (GObject *host)
{
	GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (host), "channels");
	if (pspec == nullptr) {
		g_warning ("Host object of type %s has no \"channels\" property; "
		           "not watching com.tesk.Streamer.", G_OBJECT_TYPE_NAME (host));
		return nullptr;
	}
	if (G_PARAM_SPEC_VALUE_TYPE (pspec) != G_TYPE_ARRAY) {
		g_warning ("Host object of type %s has a \"channels\" property of type %s, "
		           "not GArray; not watching com.tesk.Streamer.",
		           G_OBJECT_TYPE_NAME (host), g_type_name (G_PARAM_SPEC_VALUE_TYPE (pspec)));
		return nullptr;
	}

	GArray *channels = nullptr;
	g_object_get (host, "channels", &channels, nullptr);
	if (channels == nullptr)
		g_warning ("Host object of type %s holds no \"channels\" array; "
		           "not watching com.tesk.Streamer.", G_OBJECT_TYPE_NAME (host));
	return channels;
}

} /* namespace */

extern "C" {

G_MODULE_EXPORT gboolean
rotation_service_plugin_init (GObject *host)
{
	g_return_val_if_fail (G_IS_OBJECT (host), FALSE);

	GArray *channels = get_host_channels (host);
	if (channels == nullptr)
		return FALSE;

	if (channels->len > 0)
		subscribe_to_channels (channels);

	g_debug ("Start watching for name changes for com.tesk.Streamer\n");

	/* The watch owns the array from here on; it is never ended. */
	guint watcher_id = g_bus_watch_name (G_BUS_TYPE_SYSTEM, "com.tesk.Streamer",
	                                     G_BUS_NAME_WATCHER_FLAGS_NONE,
	                                     on_streamer_name_appeared,
	                                     on_streamer_name_disappeared,
	                                     channels,
	                                     reinterpret_cast<GDestroyNotify> (g_array_unref));
	if (watcher_id == 0)
		g_error ("Failed to watch for com.tesk.Streamer on DBus.");

	return TRUE;
}

} /* extern "C" */
