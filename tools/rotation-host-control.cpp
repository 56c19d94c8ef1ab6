/*
 * rotation-host: the control FIFO of --control, from which any number of
 * writers in turn give commands while the host runs. Whoever may write to
 * it commands the host, so it must be the host's own: a FIFO of the host's
 * user that no one else may open, read by this host alone.
 */

#include <gio/gunixinputstream.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rotation-host.h"

namespace {

gboolean
fail_with_errno (GError **error, const char *what)
{
	int saved = errno;
	g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "%s%s", what,
	             g_strerror (saved));
	return FALSE;
}

/* Whether status is that of a FIFO the host may take for its own. */
gboolean
check_own_fifo (const struct stat *status, GError **error)
{
	if (S_ISLNK (status->st_mode)) {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "it is a symbolic link, which the host does not follow");
		return FALSE;
	}
	if (!S_ISFIFO (status->st_mode)) {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "it is there and is not a FIFO");
		return FALSE;
	}
	if (status->st_uid != geteuid ()) {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
		             "it belongs to uid %u, not to the host's user (uid %u)",
		             static_cast<unsigned> (status->st_uid), static_cast<unsigned> (geteuid ()));
		return FALSE;
	}
	if ((status->st_mode & (S_IRWXG | S_IRWXO)) != 0) {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
		             "its mode is %04o: its group and others must have no access",
		             static_cast<unsigned> (status->st_mode & 07777));
		return FALSE;
	}
	return TRUE;
}

} /* namespace */

/*
 * Makes the FIFO, private to this user, unless it is there. What is there is
 * looked at before it is opened, without following a symbolic link, since
 * opening a device may do something; what was opened is looked at again, in
 * case it was replaced meanwhile. The lock then keeps a second host off it,
 * which would take some of the commands.
 */
gboolean
take_control (Commands *control, GError **error)
{
	if (mkfifo (control->fifo, 0600) != 0 && errno != EEXIST)
		return fail_with_errno (error, "cannot make the FIFO: ");
	struct stat there;
	if (lstat (control->fifo, &there) != 0)
		return fail_with_errno (error, "");
	if (!check_own_fifo (&there, error))
		return FALSE;

	int fd = open (control->fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return fail_with_errno (error, "");
	control->fifo_lock = fd;
	struct stat opened;
	if (fstat (fd, &opened) != 0)
		return fail_with_errno (error, "");
	if (!check_own_fifo (&opened, error))
		return FALSE;
	if (flock (fd, LOCK_EX | LOCK_NB) != 0) {
		if (errno != EWOULDBLOCK)
			return fail_with_errno (error, "cannot lock it: ");
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_BUSY,
		             "another process holds its lock; only one host may read it");
		return FALSE;
	}
	return TRUE;
}

/*
 * Without waiting for a writer: the read waits. The stream of the last
 * writer is closed only once the new one is open, so that a writer always
 * finds a reader and never blocks. The path must still lead to the FIFO the
 * host took.
 */
gboolean
open_control (Commands *control, GError **error)
{
	int fd = open (control->fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return fail_with_errno (error, "");
	g_autoptr(GInputStream) fifo = g_unix_input_stream_new (fd, TRUE);
	struct stat opened, taken;
	if (fstat (fd, &opened) != 0 || fstat (control->fifo_lock, &taken) != 0)
		return fail_with_errno (error, "");
	if (opened.st_dev != taken.st_dev || opened.st_ino != taken.st_ino) {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
		             "it is no longer the FIFO the host took: it was replaced");
		return FALSE;
	}
	g_clear_object (&control->stream);  // NOLINT(bugprone-sizeof-expression): GLib checks with sizeof that it is given the address of a pointer
	control->stream = g_data_input_stream_new (fifo);
	return TRUE;
}
