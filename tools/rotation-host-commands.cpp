/*
 * rotation-host: its commands, read a line at a time from standard input,
 * the script or the control FIFO, and run.
 */

#include <gio/gunixinputstream.h>

#include <unistd.h>

#include "command-line.h"
#include "rotation-host.h"

namespace {

// Quoted when a command is unknown, so a command added to run_command belongs here too.
const char commands_help[] = "commands: set CHANNEL DEGREES, add DEGREES, show, wait [SECONDS], quit";

/* How long wait waits when not told. */
constexpr gint64 default_wait_seconds = 30;

// The count leaves out the command word: "set 1" fails with "set takes 2 arguments (set CHANNEL
// DEGREES), not 1".
gboolean
check_arguments (const char *command, const char *usage, guint expected, guint given,
                 GError **error)
{
	if (given == expected)
		return TRUE;
	g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
	             "%s takes %u argument%s (%s), not %u", command, expected,
	             expected == 1 ? "" : "s", usage, given);
	return FALSE;
}

/* Runs one command line; FALSE with an error when it is not a valid one. */
gboolean
run_command (Commands *commands, const char *line, GError **error)
{
	Host *host = commands->host;
	// Neighbouring separators yield empty words, which the loop skips: "set  1 90" still has two
	// arguments. Splitting at \r lets lines that end in CRLF work. args only borrows from words,
	// so words must live as long.
	g_auto(GStrv) words = g_strsplit_set (line, " \t\r", -1);
	g_autoptr(GPtrArray) args = g_ptr_array_new ();

	for (char **word = words; *word != nullptr; word++)
		if (**word != '\0')
			g_ptr_array_add (args, *word);
	// Blank lines and lines whose first word starts with # count as valid and do nothing.
	if (args->len == 0 || *static_cast<const char *> (args->pdata[0]) == '#')
		return TRUE;

	auto command = static_cast<const char *> (args->pdata[0]);
	// Index 0 is the command itself, so arguments start at 1. There is no bounds check here, so
	// each branch checks n_args before it calls this.
	auto arg = [args] (guint i) { return static_cast<const char *> (args->pdata[i]); };
	guint n_args = args->len - 1;
	guint n_channels = host_service_get_n_channels (host->service);
	gint64 channel = 0;
	gint64 degrees = 0;

	if (g_str_equal (command, "set")) {
		if (!check_arguments (command, "set CHANNEL DEGREES", 2, n_args, error))
			return FALSE;
		// Caught first because the range for CHANNEL would otherwise be 1 to 0, which no number
		// fits.
		if (n_channels == 0) {
			g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
			             "there are no channels to set; add one first");
			return FALSE;
		}
		if (!tool_parse_number (arg (1), "CHANNEL", 1, n_channels, &channel, error) ||
		    !tool_parse_number (arg (2), "DEGREES", G_MININT, G_MAXINT, &degrees, error))
			return FALSE;

		// Channels are numbered from 1 for the user and from 0 in the array.
		guint index = static_cast<guint> (channel - 1);
		// Printed before the change, because notification handlers may run inside the setter and
		// their output should follow this line.
		g_print ("host: set channel %u: current-rotation = %d\n", index + 1,
		         static_cast<int> (degrees));
		host_channel_set_rotation (host_service_get_channel (host->service, index),
		                           static_cast<int> (degrees));
	} else if (g_str_equal (command, "add")) {
		if (!check_arguments (command, "add DEGREES", 1, n_args, error) ||
		    !tool_parse_number (arg (1), "DEGREES", G_MININT, G_MAXINT, &degrees, error))
			return FALSE;

		// The array takes its own reference, so the one released at the end of this block does not
		// free the channel.
		g_autoptr(HostChannel) added = host_channel_new (static_cast<int> (degrees));
		host_service_add_channel (host->service, added);
		// n_channels was read before the append, so it is the new channel's index: with two
		// channels before, this shows index 2 as channel 3.
		show_channel (host, n_channels, "added ");
	} else if (g_str_equal (command, "show")) {
		if (!check_arguments (command, "show", 0, n_args, error))
			return FALSE;
		if (n_channels == 0)
			g_print ("host: no channels\n");
		for (guint i = 0; i < n_channels; i++)
			show_channel (host, i, "");
	} else if (g_str_equal (command, "wait")) {
		gint64 seconds = default_wait_seconds;
		// Checked by hand, since check_arguments knows only exact counts and SECONDS may be left
		// out.
		if (n_args > 1) {
			g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
			             "wait takes at most 1 argument (wait [SECONDS]), not %u", n_args);
			return FALSE;
		}
		if (n_args == 1 && !tool_parse_number (arg (1), "SECONDS", 1, 3600, &seconds, error))
			return FALSE;
		start_wait (commands, static_cast<guint> (seconds));
	} else if (g_str_equal (command, "quit")) {
		if (!check_arguments (command, "quit", 0, n_args, error))
			return FALSE;
		g_print ("host: quit\n");
		quit_host (host);
	} else {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "unknown command \"%s\" (%s)", command, commands_help);
		return FALSE;
	}
	return TRUE;
}

// Finishes one read, runs that line and asks for the next, so one read is pending at a time and
// commands run in order.
void
on_command_line (GObject *source, GAsyncResult *result, gpointer user_data)
{
	auto commands = static_cast<Commands *> (user_data);
	Host *host = commands->host;
	g_autoptr(GError) error = nullptr;
	g_autofree char *line = g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source),
	                                                              result, nullptr, &error);
	/* Read from the other commands before a quit. */
	if (host->quitting)
		return;
	// No line and no error means end of input, which on a FIFO only says that its writers have
	// closed it. If reopening fails, error is set and the branch below reports it and ends the
	// host with status 1.
	if (line == nullptr && error == nullptr && commands->fifo != nullptr) {
		/* That writer is done; the next may come. */
		if (open_control (commands, &error)) {
			read_next_command (commands);
			return;
		}
	}
	if (line == nullptr) {
		if (error != nullptr) {
			tool_error ("rotation-host: cannot read %s: %s", commands->source, error->message);
			end_host (host, 1);
		} else if (host->serve) {
			g_print ("host: end of commands; serving on until quit, SIGINT or SIGTERM\n");
		} else {
			g_print ("host: end of commands\n");
			quit_host (host);
		}
		return;
	}

	// Blank and comment lines count too, so the number in a warning matches the line in the
	// script.
	commands->line_number++;
	// A bad command only earns a warning, and the commands after it still run.
	if (!run_command (commands, line, &error))
		tool_warning ("host: %s:%u: %s", commands->source, commands->line_number, error->message);

	/* A wait reads on when it ends; a quit leaves the rest unread. */
	if (commands->wait_timeout == 0)
		read_next_command (commands);
}

} /* namespace */

GInputStream *
open_commands (const char *script, GError **error)
{
	// FALSE keeps descriptor 0 open when the stream is closed.
	if (script == nullptr)
		return g_unix_input_stream_new (STDIN_FILENO, FALSE);

	g_autoptr(GFile) file = g_file_new_for_commandline_arg (script);
	return G_INPUT_STREAM (g_file_read (file, nullptr, error));
}

// An input stream allows one pending operation, so call this only when no read is under way.
// commands must outlive the read.
void
read_commands (Commands *commands)
{
	g_data_input_stream_read_line_async (commands->stream, G_PRIORITY_DEFAULT, nullptr,
	                                     on_command_line, commands);
}

// on_command_line comes here after a quit as well, and this test is what stops the reading then.
void
read_next_command (Commands *commands)
{
	if (!commands->host->quitting && g_main_loop_is_running (commands->host->loop))
		read_commands (commands);
}

// index counts from 0 and must be in range, as the channel is used without a NULL check. event
// goes right before "channel", so it brings its own trailing space, as in "added ".
void
show_channel (Host *host, guint index, const char *event)
{
	HostChannel *channel = host_service_get_channel (host->service, index);
	g_print ("host: %schannel %u: current-rotation = %d\n", event, index + 1,
	         host_channel_get_rotation (channel));
}
