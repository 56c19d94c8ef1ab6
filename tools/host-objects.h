/*
 * The rotation service's side of the plug-in contract, as a stand-in: channel
 * objects with an int "current-rotation" and a host object whose "channels"
 * property is a GArray of channel pointers.
 */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define HOST_TYPE_CHANNEL (host_channel_get_type ())
G_DECLARE_FINAL_TYPE (HostChannel, host_channel, HOST, CHANNEL, GObject)

/* notify_on_get makes the getter of "current-rotation" emit that property's
 * notification on the reading thread, as a careless host might. */
HostChannel *host_channel_new (int rotation, gboolean notify_on_get);
int host_channel_get_rotation (HostChannel *self);
void host_channel_set_rotation (HostChannel *self, int rotation);

#define HOST_TYPE_SERVICE (host_service_get_type ())
G_DECLARE_FINAL_TYPE (HostService, host_service, HOST, SERVICE, GObject)

HostService *host_service_new (void);
/* Appends to the array that "channels" hands out, taking a reference. */
void host_service_add_channel (HostService *self, HostChannel *channel);
HostChannel *host_service_get_channel (HostService *self, guint index);
guint host_service_get_n_channels (HostService *self);
/* Drops the channel from the array and the reference the host held. */
void host_service_remove_channel (HostService *self, guint index);

G_END_DECLS
