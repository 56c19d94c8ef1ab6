/*
 * A streamer as its developers write one on sd-bus (libsystemd): one vtable
 * object per channel, added before the name is requested, served by
 * sd_bus_process() and sd_bus_wait(). The options make it one of the ways
 * such a streamer goes wrong, or the one way it goes right for a caller that
 * is not root (--unprivileged).
 *
 * Usage: sd-bus-streamer [--channels K] [--unprivileged] [--type SIGNATURE]
 *                        [--read-only] [--no-introspection]
 *   --channels K        channels 1 to K (default 4)
 *   --unprivileged      Rotation marked SD_BUS_VTABLE_UNPRIVILEGED: without
 *                       it, sd-bus refuses a write from a caller that is not
 *                       root (nor this process's user) with AccessDenied
 *   --type SIGNATURE    Rotation of type i (the default) or u
 *   --read-only         Rotation that cannot be written
 *   --no-introspection  Introspect answered with UnknownMethod, as by a
 *                       streamer that offers no introspection
 *
 * Lines on standard output:
 *   ready: com.tesk.Streamer with K channels
 *   channel N: Rotation = DEGREES
 */

#include <systemd/sd-bus.h>

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char interface_name[] = "com.tesk.Streamer.Video.Channel";
/* Rotation's type: "i", as the interface has it, or "u". */
static const char *rotation_type = "i";

struct channel {
	unsigned number;
	int32_t rotation;
};

static int
get_rotation (sd_bus *bus, const char *path, const char *interface, const char *property,
              sd_bus_message *reply, void *userdata, sd_bus_error *error)
{
	(void) bus, (void) path, (void) interface, (void) property, (void) error;
	const struct channel *channel = userdata;
	return sd_bus_message_append_basic (reply, rotation_type[0], &channel->rotation);
}

static int
set_rotation (sd_bus *bus, const char *path, const char *interface, const char *property,
              sd_bus_message *value, void *userdata, sd_bus_error *error)
{
	(void) bus, (void) path, (void) interface, (void) property, (void) error;
	struct channel *channel = userdata;
	/* sd-bus has checked the value's type against the property's. */
	int r = sd_bus_message_read_basic (value, rotation_type[0], &channel->rotation);
	if (r < 0)
		return r;
	printf ("channel %u: Rotation = %d\n", channel->number, channel->rotation);
	return 0;
}

/* Who asks for introspection gets what a streamer without it answers. */
static int
refuse_introspection (sd_bus_message *message, void *userdata, sd_bus_error *error)
{
	(void) userdata, (void) error;
	if (!sd_bus_message_is_method_call (message, "org.freedesktop.DBus.Introspectable", "Introspect"))
		return 0;
	sd_bus_reply_method_errorf (message, SD_BUS_ERROR_UNKNOWN_METHOD,
	                            "This streamer offers no introspection.");
	return 1;
}

static int
fail (const char *what, int r)
{
	fprintf (stderr, "sd-bus-streamer: %s: %s\n", what, strerror (-r));
	return 1;
}

int
main (int argc, char **argv)
{
	unsigned n_channels = 4;
	int unprivileged = 0, read_only = 0, introspection = 1;
	static const struct option options[] = {
		{ "channels", required_argument, NULL, 'k' },
		{ "unprivileged", no_argument, NULL, 'u' },
		{ "type", required_argument, NULL, 't' },
		{ "read-only", no_argument, NULL, 'r' },
		{ "no-introspection", no_argument, NULL, 'n' },
		{ NULL, 0, NULL, 0 },
	};
	for (int option; (option = getopt_long (argc, argv, "", options, NULL)) != -1;) {
		switch (option) {
		case 'k': n_channels = (unsigned) atoi (optarg); break;
		case 'u': unprivileged = 1; break;
		case 't': rotation_type = strcmp (optarg, "u") == 0 ? "u" : "i"; break;
		case 'r': read_only = 1; break;
		case 'n': introspection = 0; break;
		default: return 2;
		}
	}
	setvbuf (stdout, NULL, _IOLBF, 0);

	const sd_bus_vtable writable[] = {
		SD_BUS_VTABLE_START (0),
		SD_BUS_WRITABLE_PROPERTY ("Rotation", rotation_type, get_rotation, set_rotation, 0,
		                          unprivileged ? SD_BUS_VTABLE_UNPRIVILEGED : 0),
		SD_BUS_VTABLE_END,
	};
	const sd_bus_vtable readable[] = {
		SD_BUS_VTABLE_START (0),
		SD_BUS_PROPERTY ("Rotation", rotation_type, get_rotation, 0, 0),
		SD_BUS_VTABLE_END,
	};

	sd_bus *bus = NULL;
	int r = sd_bus_open_system (&bus);
	if (r < 0)
		return fail ("cannot reach the system bus", r);
	if (!introspection && (r = sd_bus_add_filter (bus, NULL, refuse_introspection, NULL)) < 0)
		return fail ("cannot add the filter", r);

	struct channel *channels = calloc (n_channels, sizeof *channels);
	for (unsigned i = 0; i < n_channels; i++) {
		char path[64];
		channels[i].number = i + 1;
		snprintf (path, sizeof path, "/com/tesk/Streamer/Video/Channel/%u", i + 1);
		r = sd_bus_add_object_vtable (bus, NULL, path, interface_name,
		                              read_only ? readable : writable, &channels[i]);
		if (r < 0)
			return fail (path, r);
	}
	r = sd_bus_request_name (bus, "com.tesk.Streamer", 0);
	if (r < 0)
		return fail ("cannot own com.tesk.Streamer", r);
	printf ("ready: com.tesk.Streamer with %u channel%s\n", n_channels, n_channels == 1 ? "" : "s");

	for (;;) {
		r = sd_bus_process (bus, NULL);
		if (r < 0)
			return fail ("lost the bus", r);
		if (r > 0)
			continue;
		r = sd_bus_wait (bus, UINT64_MAX);
		if (r < 0)
			return fail ("lost the bus", r);
	}
}
