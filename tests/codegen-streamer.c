/*
 * A streamer as its developers write one on GDBus: a gdbus-codegen skeleton
 * of the shipped interface per channel, exported, then the name owned with
 * g_bus_own_name_on_connection(). It prints what a streamer that acts on
 * its skeletons sees: each notify::rotation, and each PropertiesChanged the
 * skeletons send, as a second connection on the bus receives it.
 *
 * Usage: codegen-streamer [CHANNELS]   (default 4)
 *
 * Lines on standard output:
 *   ready: com.tesk.Streamer with K channels
 *   channel N: notify::rotation = DEGREES
 *   channel N: PropertiesChanged Rotation = DEGREES
 */

#include <gio/gio.h>
#include <glib-unix.h>

#include <stdio.h>
#include <stdlib.h>

#include "codegen-channel.h"

static const char channel_path_format[] = "/com/tesk/Streamer/Video/Channel/%u";

static void
on_notify_rotation (GObject *skeleton, GParamSpec *pspec, gpointer user_data)
{
	(void) pspec;
	g_print ("channel %u: notify::rotation = %d\n", GPOINTER_TO_UINT (user_data),
	         streamer_video_channel_get_rotation (STREAMER_VIDEO_CHANNEL (skeleton)));
}

static void
on_properties_changed (GDBusConnection *connection, const char *sender, const char *path,
                       const char *interface, const char *signal, GVariant *parameters,
                       gpointer user_data)
{
	(void) connection, (void) sender, (void) interface, (void) signal, (void) user_data;
	guint channel = 0;
	if (sscanf (path, channel_path_format, &channel) != 1)
		return;
	g_autoptr(GVariant) changed = g_variant_get_child_value (parameters, 1);
	gint32 rotation = 0;
	if (g_variant_lookup (changed, "Rotation", "i", &rotation))
		g_print ("channel %u: PropertiesChanged Rotation = %d\n", channel, rotation);
}

static void
on_name_acquired (GDBusConnection *connection, const char *name, gpointer user_data)
{
	(void) connection;
	guint n_channels = GPOINTER_TO_UINT (user_data);
	g_print ("ready: %s with %u channel%s\n", name, n_channels, n_channels == 1 ? "" : "s");
}

static void
on_name_lost (GDBusConnection *connection, const char *name, gpointer user_data)
{
	(void) connection, (void) user_data;
	g_printerr ("codegen-streamer: lost %s\n", name);
	exit (1);
}

static gboolean
on_signal (gpointer loop)
{
	g_main_loop_quit (loop);
	return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
	setvbuf (stdout, NULL, _IOLBF, 0);
	guint n_channels = argc > 1 ? (guint) atoi (argv[1]) : 4;

	g_autoptr(GError) error = NULL;
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
	g_autofree char *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
	g_autoptr(GDBusConnection) observer = address == NULL ? NULL : g_dbus_connection_new_for_address_sync (
		address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
		NULL, NULL, &error);
	if (bus == NULL || observer == NULL) {
		g_printerr ("codegen-streamer: %s\n", error->message);
		return 1;
	}

	/* What the skeletons send is seen as any other client of the bus sees it. */
	g_dbus_connection_signal_subscribe (observer, g_dbus_connection_get_unique_name (bus),
	                                    "org.freedesktop.DBus.Properties", "PropertiesChanged",
	                                    NULL, "com.tesk.Streamer.Video.Channel",
	                                    G_DBUS_SIGNAL_FLAGS_NONE, on_properties_changed, NULL, NULL);
	/* The match is in place once the bus has answered a later call. */
	g_autoptr(GVariant) G_GNUC_UNUSED id = g_dbus_connection_call_sync (
		observer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
		NULL, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);

	g_autoptr(GPtrArray) skeletons = g_ptr_array_new_with_free_func (g_object_unref);
	for (guint number = 1; number <= n_channels; number++) {
		StreamerVideoChannel *skeleton = streamer_video_channel_skeleton_new ();
		g_ptr_array_add (skeletons, skeleton);
		g_signal_connect (skeleton, "notify::rotation", G_CALLBACK (on_notify_rotation),
		                  GUINT_TO_POINTER (number));
		g_autofree char *path = g_strdup_printf (channel_path_format, number);
		if (!g_dbus_interface_skeleton_export (G_DBUS_INTERFACE_SKELETON (skeleton), bus, path,
		                                       &error)) {
			g_printerr ("codegen-streamer: %s\n", error->message);
			return 1;
		}
	}

	g_autoptr(GMainLoop) loop = g_main_loop_new (NULL, FALSE);
	g_unix_signal_add (SIGINT, on_signal, loop);
	g_unix_signal_add (SIGTERM, on_signal, loop);
	guint owner = g_bus_own_name_on_connection (bus, "com.tesk.Streamer",
	                                            G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
	                                            on_name_acquired, on_name_lost,
	                                            GUINT_TO_POINTER (n_channels), NULL);
	g_main_loop_run (loop);
	g_bus_unown_name (owner);
	return 0;
}
