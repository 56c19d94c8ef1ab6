/*
 * The rotation service's side of the plug-in contract, as a stand-in: channel
 * objects with an int "current-rotation" and a host object whose "channels"
 * property is a GArray of channel pointers.
 */
#pragma once

#include <glib-object.h>
#include <gmodule.h>

G_BEGIN_DECLS

#define HOST_TYPE_CHANNEL (host_channel_get_type ())
G_DECLARE_FINAL_TYPE (HostChannel, host_channel, HOST, CHANNEL, GObject)

HostChannel *host_channel_new (int rotation);
int host_channel_get_rotation (HostChannel *self);
void host_channel_set_rotation (HostChannel *self, int rotation);
/* Makes the getter of "current-rotation" emit target's notification of it on
 * the reading thread, as a careless host might (borrowed; NULL for none). */
void host_channel_notify_on_get (HostChannel *self, HostChannel *target);

#define HOST_TYPE_SERVICE (host_service_get_type ())
G_DECLARE_FINAL_TYPE (HostService, host_service, HOST, SERVICE, GObject)

HostService *host_service_new (void);
/* Appends to the array that "channels" hands out, taking a reference. */
void host_service_add_channel (HostService *self, HostChannel *channel);
HostChannel *host_service_get_channel (HostService *self, guint index);
guint host_service_get_n_channels (HostService *self);
/* Drops the channel from the array and the reference the host held. */
void host_service_remove_channel (HostService *self, guint index);

typedef gboolean (*HostPluginInit) (GObject *host);

/* The errors of host_load_plugin (GModule has a domain of its own only from
 * GLib 2.70 on). */
#define HOST_PLUGIN_ERROR (host_plugin_error_quark ())
GQuark host_plugin_error_quark (void);
typedef enum {
	HOST_PLUGIN_ERROR_FAILED,
} HostPluginError;

/* Opens the plug-in at path as the rotation service does (what it defines
 * stays its own) and finds its entry point. The handle goes to *module when
 * module is not NULL, and otherwise stays open. On failure: NULL, and an
 * error that names the path and quotes GModule. */
HostPluginInit host_load_plugin (const char *path, GModule **module, GError **error);

G_END_DECLS
