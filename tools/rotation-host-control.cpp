/*
 * rotation-host: the control FIFO of --control, from which any number of
 * writers in turn give commands while the host runs.
 */

#include <gio/gunixinputstream.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rotation-host.h"

gboolean
make_control (const char *path, GError **error)
{
	if (mkfifo (path, 0600) != 0 && errno != EEXIST) {
		int saved = errno;
		g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved),
		             "cannot make the FIFO: %s", g_strerror (saved));
		return FALSE;
	}
	GStatBuf status;
	if (g_stat (path, &status) != 0) {
		int saved = errno;
		g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "%s", g_strerror (saved));
		return FALSE;
	}
	if (!S_ISFIFO (status.st_mode)) {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "it is there and is not a FIFO");
		return FALSE;
	}
	return TRUE;
}

/*
 * Without waiting for a writer: the read waits. The stream of the last
 * writer is closed only once the new one is open, so that a writer always
 * finds a reader and never blocks.
 */
gboolean
open_control (Commands *control, GError **error)
{
	int fd = open (control->fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		int saved = errno;
		g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "%s", g_strerror (saved));
		return FALSE;
	}
	g_autoptr(GInputStream) fifo = g_unix_input_stream_new (fd, TRUE);
	g_clear_object (&control->stream);
	control->stream = g_data_input_stream_new (fifo);
	return TRUE;
}
