/*
 * What the parts of rotation-host share: the host, where its commands come
 * from, and what each part offers the others. rotation-host.cpp reads the
 * command line and starts the host; the commands are read and run in
 * rotation-host-commands.cpp, the control FIFO is taken and opened in
 * rotation-host-control.cpp, what is logged is printed in
 * rotation-host-log.cpp, and the host's view of the streamer and of the
 * plug-in's push to it, which waits and quits go by, is kept in
 * rotation-host-push.cpp.
 */
#pragma once

#include <gio/gio.h>

#include <unistd.h>

#include "host-objects.h"

struct Host;

/* Where commands come from: standard input or the script, or the control
 * FIFO. Each is read on its own, a line at a time. */
struct Commands {
	Host *host = nullptr;
	GDataInputStream *stream = nullptr;
	const char *source = nullptr; /* for errors */
	guint line_number = 0;
	/* The control FIFO's path, opened anew after each writer; NULL for the
	 * others. */
	const char *fifo = nullptr;
	/* The control FIFO as the host took it, never read: its descriptor
	 * holds the lock, and each opening must find the same FIFO. */
	int fifo_lock = -1;
	/* While a wait among these commands waits (none of them is read then, so
	 * line_number is its line): its time-out, and how long it was. */
	guint wait_timeout = 0;
	guint wait_seconds = 0;

	~Commands ()
	{
		if (wait_timeout != 0)
			g_source_remove (wait_timeout);
		g_clear_object (&stream);  // NOLINT(bugprone-sizeof-expression): GLib checks with sizeof that it is given the address of a pointer
		if (fifo_lock >= 0)
			close (fifo_lock);
	}
};

struct Host {
	HostService *service = host_service_new ();
	GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
	int exit_status = 0;
	/* Whether the end of input or the script leaves the host running. */
	gboolean serve = FALSE;
	Commands input;
	Commands control;
	/* Whether the plug-in's debug lines are printed. */
	gboolean debug = FALSE;
	GThread *main_thread = g_thread_self ();

	/* The host's own watch of the streamer's name: whether it has answered
	 * yet, and whether the name has an owner. */
	guint streamer_watch = 0;
	bool streamer_known = false;
	bool streamer_present = false;
	/* The plug-in's side, as its records on this thread tell: whether it
	 * has had the streamer's appearance and its push is over, with no
	 * disappearance since. */
	bool plugin_has_streamer = false;
	/* A quit, or the end of the commands, that waits for the plug-in to take
	 * in the streamer the host has seen: its time-out. */
	bool quitting = false;
	guint quit_timeout = 0;

	~Host ()
	{
		if (quit_timeout != 0)
			g_source_remove (quit_timeout);
		if (streamer_watch != 0)
			g_bus_unwatch_name (streamer_watch);
		g_main_loop_unref (loop);
		g_object_unref (service);
	}
};

/* Reading and running commands (rotation-host-commands.cpp). */

/* Standard input, or the script when not NULL. */
GInputStream *open_commands (const char *script, GError **error);
/* Reads the next line of these commands, and runs it once it is there. */
void read_commands (Commands *commands);
/* The same, unless the host is ending. */
void read_next_command (Commands *commands);
/* Prints a channel's current rotation, channel index + 1, after event. */
void show_channel (Host *host, guint index, const char *event);

/* The control FIFO (rotation-host-control.cpp). */

/* Takes the control FIFO for the host's own, and locks it. */
gboolean take_control (Commands *control, GError **error);
/* Opens the control FIFO for its next writer. */
gboolean open_control (Commands *control, GError **error);

/* What the plug-in and GLib log (rotation-host-log.cpp): GLib's log writer,
 * with the host as its data. */
GLogWriterOutput write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer user_data);

/* The host's view of the streamer and of the plug-in's push
 * (rotation-host-push.cpp). */

/* Starts the host's own watch of the streamer's name. */
void watch_streamer (Host *host);
/* Follows the plug-in's view of the streamer from a record it logged. */
void follow_plugin (Host *host, const char *message);
/* Holds these commands back until the streamer is there. */
void start_wait (Commands *commands, guint seconds);
/* Ends the host, once no push may come that it would cut off. */
void quit_host (Host *host);
/* Ends the host's main loop, the host to exit with status. */
void end_host (Host *host, int status);
