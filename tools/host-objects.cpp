/*
 * Provides two GObject classes and a loader for a program that hosts a rotation plug-in. A service
 * owns a GArray of channel references and hands out that same array through "channels", while a
 * channel keeps its rotation in an atomic int behind "current-rotation". host_channel_set_rotation
 * goes through the property system, so listeners on "notify" hear of the change. host_load_plugin
 * stands apart: it opens a module and returns its init function, which the caller has to call.
 */
#include "host-objects.h"

struct _HostChannel {
	GObject parent_instance;
	int rotation; /* atomic: set and read from any thread */
	HostChannel *notify_target; /* whose notification the getter emits */
};

// GObject reserves property id 0, so real ids start at 1 and slot 0 of the array below stays NULL.
enum {
	CHANNEL_PROP_0,
	CHANNEL_PROP_CURRENT_ROTATION,
	CHANNEL_N_PROPS,
};

static GParamSpec *channel_props[CHANNEL_N_PROPS];

G_DEFINE_TYPE (HostChannel, host_channel, G_TYPE_OBJECT)

static void
host_channel_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
	HostChannel *self = HOST_CHANNEL (object);

	switch (prop_id) {
	case CHANNEL_PROP_CURRENT_ROTATION:
		g_value_set_int (value, g_atomic_int_get (&self->rotation));
		if (self->notify_target != nullptr)
			g_object_notify_by_pspec (G_OBJECT (self->notify_target),
			                          channel_props[CHANNEL_PROP_CURRENT_ROTATION]);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
	}
}

static void
host_channel_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
	HostChannel *self = HOST_CHANNEL (object);

	switch (prop_id) {
	case CHANNEL_PROP_CURRENT_ROTATION:
		g_atomic_int_set (&self->rotation, g_value_get_int (value));
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
	}
}

static void
host_channel_class_init (HostChannelClass *klass)
{
	GObjectClass *object_class = G_OBJECT_CLASS (klass);

	object_class->get_property = host_channel_get_property;
	object_class->set_property = host_channel_set_property;

	// The limits span all of int, so no rotation is clamped. Without G_PARAM_EXPLICIT_NOTIFY a set
	// notifies even when the value stays the same, as with 90 over 90.
	channel_props[CHANNEL_PROP_CURRENT_ROTATION] = g_param_spec_int (
		"current-rotation", nullptr, nullptr, G_MININT, G_MAXINT, 0,
		static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
	g_object_class_install_properties (object_class, CHANNEL_N_PROPS, channel_props);
}

static void
host_channel_init (HostChannel *self)
{
	(void) self;
}

HostChannel *
host_channel_new (int rotation)
{
	return HOST_CHANNEL (g_object_new (HOST_TYPE_CHANNEL, "current-rotation", rotation, nullptr));
}

void
host_channel_notify_on_get (HostChannel *self, HostChannel *target)
{
	// No reference is taken: target must stay alive until another target or NULL replaces it here.
	self->notify_target = target;
}

int
host_channel_get_rotation (HostChannel *self)
{
	// Reads the field and not the property, so the notification set up by
	// host_channel_notify_on_get is not emitted.
	return g_atomic_int_get (&self->rotation);
}

void
host_channel_set_rotation (HostChannel *self, int rotation)
{
	g_object_set (self, "current-rotation", rotation, nullptr);
}

struct _HostService {
	GObject parent_instance;
	GArray *channels; /* of HostChannel *, each holding a reference */
};

enum {
	SERVICE_PROP_0,
	SERVICE_PROP_CHANNELS,
	SERVICE_N_PROPS,
};

static GParamSpec *service_props[SERVICE_N_PROPS];

G_DEFINE_TYPE (HostService, host_service, G_TYPE_OBJECT)

static void
host_service_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
	HostService *self = HOST_SERVICE (object);

	switch (prop_id) {
	case SERVICE_PROP_CHANNELS:
		// Copying a boxed GArray only takes a reference, so a reader sees channels that are added
		// or removed later.
		g_value_set_boxed (value, self->channels);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
	}
}

static void
unref_channel (gpointer element)
{
	// A clear function is given the address of the array's element, not the element itself, hence
	// the extra dereference.
	g_object_unref (*static_cast<HostChannel **> (element));
}

static void
host_service_finalize (GObject *object)
{
	HostService *self = HOST_SERVICE (object);

	// The channels are released with the last reference to the array, which may be held by a
	// reader of "channels" rather than by this object.
	g_array_unref (self->channels);
	G_OBJECT_CLASS (host_service_parent_class)->finalize (object);
}

static void
host_service_class_init (HostServiceClass *klass)
{
	GObjectClass *object_class = G_OBJECT_CLASS (klass);

	object_class->get_property = host_service_get_property;
	object_class->finalize = host_service_finalize;

	service_props[SERVICE_PROP_CHANNELS] = g_param_spec_boxed (
		"channels", nullptr, nullptr, G_TYPE_ARRAY,
		static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
	g_object_class_install_properties (object_class, SERVICE_N_PROPS, service_props);
}

static void
host_service_init (HostService *self)
{
	self->channels = g_array_new (FALSE, FALSE, sizeof (HostChannel *));
	// Makes removal and the end of the array drop the references that host_service_add_channel
	// took.
	g_array_set_clear_func (self->channels, unref_channel);
}

HostService *
host_service_new (void)
{
	return HOST_SERVICE (g_object_new (HOST_TYPE_SERVICE, nullptr));
}

void
host_service_add_channel (HostService *self, HostChannel *channel)
{
	g_object_ref (channel);
	g_array_append_val (self->channels, channel);
}

HostChannel *
host_service_get_channel (HostService *self, guint index)
{
	// The channel returned is borrowed: a caller that keeps it past its removal needs a reference
	// of its own.
	g_return_val_if_fail (index < self->channels->len, nullptr);
	return g_array_index (self->channels, HostChannel *, index);
}

guint
host_service_get_n_channels (HostService *self)
{
	return self->channels->len;
}

void
host_service_remove_channel (HostService *self, guint index)
{
	g_return_if_fail (index < self->channels->len);
	// Runs unref_channel on the element and closes the gap in order: with three channels, removing
	// index 0 turns index 1 into 0.
	g_array_remove_index (self->channels, index);
}

G_DEFINE_QUARK (host-plugin-error-quark, host_plugin_error)

HostPluginInit
host_load_plugin (const char *path, GModule **module, GError **error)
{
	/* GModule tries path.so for what is no regular file, and names that. */
	if (g_file_test (path, G_FILE_TEST_EXISTS) && !g_file_test (path, G_FILE_TEST_IS_REGULAR)) {
		g_set_error (error, HOST_PLUGIN_ERROR, HOST_PLUGIN_ERROR_FAILED, "cannot load %s: %s",
		             path, g_file_test (path, G_FILE_TEST_IS_DIR)
		                       ? "it is a folder, not a plug-in"
		                       : "it is no regular file, so no plug-in");
		return nullptr;
	}
	// Without G_MODULE_BIND_LAZY symbols are resolved at once, so a plug-in with an undefined
	// function fails here and not at its first call.
	GModule *opened = g_module_open (path, G_MODULE_BIND_LOCAL);
	if (opened == nullptr) {
		g_set_error (error, HOST_PLUGIN_ERROR, HOST_PLUGIN_ERROR_FAILED, "cannot load %s: %s",
		             path, g_module_error ());
		return nullptr;
	}

	gpointer symbol = nullptr;
	if (!g_module_symbol (opened, "rotation_service_plugin_init", &symbol)) {
		// The error is built before the module is closed, since closing it resets the text
		// g_module_error gives.
		g_set_error (error, HOST_PLUGIN_ERROR, HOST_PLUGIN_ERROR_FAILED,
		             "%s has no rotation_service_plugin_init: %s", path, g_module_error ());
		g_module_close (opened);
		return nullptr;
	}
	if (module != nullptr)
		*module = opened;
	return reinterpret_cast<HostPluginInit> (symbol);
}
