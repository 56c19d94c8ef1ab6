/*
 * streamer-check: the streamer's half of the contract, checked on the bus
 * the way the rotation service's plug-in uses it, one line per point with
 * the cause of each failure and its fix: the name owned, each channel object
 * with its interface and a writable int32 Rotation, and a Set of Rotation
 * from this user accepted, and answered in time. The write changes nothing
 * the streamer shows: it writes back the value read with Get, or, where this
 * user may not read it, the value of --value.
 *
 * Every call is made as a message, not through a proxy, so that an error
 * tells who sent it: the bus daemon (its policy refused the call, or the name
 * has no owner) or the streamer itself.
 */

#include <gio/gio.h>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command-line.h"

namespace {

const char summary[] =
	"Checks the streamer's half of the contract with the rotation service's\n"
	"streamer plug-in, as the plug-in uses it, from this user: run it as the\n"
	"rotation service's user. One line per point, \"ok\", \"WARN\" or \"FAIL\"\n"
	"with the cause and the fix:\n"
	"\n"
	"  bus:        the system bus can be reached\n"
	"  name:       com.tesk.Streamer has an owner (and whether the bus could\n"
	"              start it)\n"
	"  channel N:  /com/tesk/Streamer/Video/Channel/N has the interface\n"
	"              com.tesk.Streamer.Video.Channel and a writable Rotation of\n"
	"              type i (by introspection, where this user may introspect and\n"
	"              the streamer offers it; otherwise by the write)\n"
	"  write N:    a Set of Rotation is accepted and answered within the\n"
	"              plug-in's time-out of 25 s (WARN after 1 s); a refusal says\n"
	"              whether the bus's policy, sd-bus's privilege check or the\n"
	"              streamer's own error made it\n"
	"\n"
	"The write changes nothing the streamer shows: it writes back the value\n"
	"read with Get, and where this user may not read it (the shipped policy\n"
	"lets the rotation service's user call Set only), the value of --value;\n"
	"without --value such a channel is not written.\n"
	"\n"
	"With --watch it waits for com.tesk.Streamer to appear (anew, when it is\n"
	"owned already) and writes every channel the moment it does, as the\n"
	"plug-in's push does: a channel not published yet then fails. SIGINT\n"
	"(Ctrl-C) or SIGTERM ends the wait; a second ends it at once, by that\n"
	"signal, also while those writes wait for their answers.\n"
	"\n"
	"DBUS_SYSTEM_BUS_ADDRESS is honoured.\n"
	"\n"
	"Exit status: 0 when every point holds (WARN included), 1 when one fails or\n"
	"a wait is interrupted, 2 on bad usage.";

const char streamer_name[] = "com.tesk.Streamer";
const char interface_name[] = "com.tesk.Streamer.Video.Channel";
const char bus_daemon[] = "org.freedesktop.DBus";
const char properties_interface[] = "org.freedesktop.DBus.Properties";

/* GIO's time-out of a call, which the plug-in's writes keep. */
constexpr int plugin_timeout_seconds = 25;
/* A write answered later than this holds up the rotation service: worth a
 * warning. */
constexpr gint64 slow_answer = G_USEC_PER_SEC;

struct Options {
	int n_channels = 4;
	bool has_value = false;
	gint32 value = 0;
	gboolean watch = FALSE;
	char *policy = nullptr;
};

/* One call's outcome: the reply (a method return or an error, with who sent
 * it), or, where none came, the connection's own error (a time-out, a closed
 * bus); and how long it took. */
struct Answer {
	GDBusMessage *reply = nullptr;
	GError *failure = nullptr;
	gint64 took = 0;
	bool made = false;

	Answer () = default;
	Answer (const Answer &) = delete;
	Answer &operator= (const Answer &) = delete;
	~Answer ()
	{
		g_clear_object (&reply);  // NOLINT(bugprone-sizeof-expression): GLib checks with sizeof that it is given the address of a pointer
		g_clear_error (&failure);
	}

	bool returned () const
	{
		return reply != nullptr &&
		       g_dbus_message_get_message_type (reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN;
	}
	bool is_error () const { return reply != nullptr && !returned (); }
	/* An error the bus daemon sent in the streamer's place. */
	bool from_bus () const
	{
		return is_error () && g_strcmp0 (g_dbus_message_get_sender (reply), bus_daemon) == 0;
	}
	bool is (const char *error_name) const
	{
		return is_error () && g_strcmp0 (g_dbus_message_get_error_name (reply), error_name) == 0;
	}
	bool timed_out () const { return g_error_matches (failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }
	/* The error as D-Bus tools show it: its name, and its text. */
	std::string error () const
	{
		if (failure != nullptr)
			return failure->message;
		const char *name = g_dbus_message_get_error_name (reply);
		const char *text = g_dbus_message_get_arg0 (reply);
		return std::string (name != nullptr ? name : "(no error name)") +
		       (text != nullptr ? std::string (": ") + text : "");
	}
	/* The streamer knows no such object (GDBus answers UnknownMethod for a
	 * path it has nothing at, sd-bus UnknownObject). */
	bool no_object () const
	{
		return !from_bus () && (is ("org.freedesktop.DBus.Error.UnknownObject") ||
		                        is ("org.freedesktop.DBus.Error.UnknownMethod"));
	}
	bool policy_refused () const
	{
		return from_bus () && is ("org.freedesktop.DBus.Error.AccessDenied");
	}
};

/* A call to the streamer, answered, refused or timed out within GIO's
 * default time-out, as the plug-in's calls are; like those, it lets the bus
 * start the streamer. */
void
call_streamer (GDBusConnection *bus, const char *path, const char *interface, const char *method,
               GVariant *parameters, Answer *answer)
{
	g_autoptr(GDBusMessage) message = g_dbus_message_new_method_call (streamer_name, path,
	                                                                   interface, method);
	g_dbus_message_set_body (message, parameters);
	gint64 start = g_get_monotonic_time ();
	answer->reply = g_dbus_connection_send_message_with_reply_sync (
		bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, &answer->failure);
	answer->took = g_get_monotonic_time () - start;
	answer->made = true;
}

std::string
user_name (uid_t uid)
{
	struct passwd *entry = getpwuid (uid);
	if (entry != nullptr)
		return entry->pw_name;
	return "uid " + std::to_string (uid);
}

bool failed = false;

/* One point's line: "ok", "WARN" or "FAIL", the point, and what holds or
 * what is wrong and how to mend it. */
G_GNUC_PRINTF (3, 4) void
say (const char *verdict, const char *point, const char *format, ...)
{
	va_list args;
	va_start (args, format);
	g_autofree char *text = g_strdup_vprintf (format, args);
	va_end (args);
	if (g_str_equal (verdict, "FAIL"))
		failed = true;
	g_print ("%-4s %s: %s\n", verdict, point, text);
}

/* The owner of the name, as "UNIQUE (process PID, user USER)"; empty when
 * the name has none. */
std::string
describe_owner (GDBusConnection *bus)
{
	guint32 process = 0;
	g_autofree char *unique = tool_name_owner (bus, streamer_name, &process);
	if (unique == nullptr)
		return "";
	std::string described = unique;
	g_autoptr(GVariant) uid = tool_call_bus (bus, "GetConnectionUnixUser",
	                                         g_variant_new ("(s)", unique), "(u)", nullptr);
	if (process != 0 && uid != nullptr) {
		guint32 user = 0;
		g_variant_get (uid, "(u)", &user);
		described += " (process " + std::to_string (process) + ", user " + user_name (user) + ")";
	}
	return described;
}

bool
is_activatable (GDBusConnection *bus)
{
	g_autoptr(GVariant) names = tool_call_bus (bus, "ListActivatableNames", nullptr, "(as)", nullptr);
	if (names == nullptr)
		return false;
	g_autofree const char **list = nullptr;
	g_variant_get (names, "(^a&s)", &list);
	return g_strv_contains (list, streamer_name);
}

const char activatable_note[] =
	"; the bus can also start it (a service file names it): a write made just after the "
	"streamer died starts it again, and waits until it owns the name";

/* The users the policy file lets call Set on the streamer, from its
 * <policy user="..."> (or group, or context) sections. */
struct PolicyReader {
	std::string section;
	std::vector<std::string> allowed;
};

void
policy_start_element (GMarkupParseContext *, const char *element, const char **names,
                      const char **values, gpointer user_data, GError **)
{
	auto reader = static_cast<PolicyReader *> (user_data);
	auto attribute = [names, values] (const char *name) -> const char * {
		for (int i = 0; names[i] != nullptr; i++)
			if (g_str_equal (names[i], name))
				return values[i];
		return nullptr;
	};
	if (g_str_equal (element, "policy")) {
		if (const char *user = attribute ("user"))
			reader->section = std::string ("user ") + user;
		else if (const char *group = attribute ("group"))
			reader->section = std::string ("group ") + group;
		else if (const char *context = attribute ("context"))
			reader->section = std::string ("every user (context ") + context + ")";
		return;
	}
	if (!g_str_equal (element, "allow") || reader->section.empty ())
		return;
	const char *member = attribute ("send_member");
	const char *interface = attribute ("send_interface");
	if (g_strcmp0 (attribute ("send_destination"), streamer_name) == 0 &&
	    (member == nullptr || g_str_equal (member, "Set")) &&
	    (interface == nullptr || g_str_equal (interface, properties_interface)))
		reader->allowed.push_back (reader->section);
}

void
policy_end_element (GMarkupParseContext *, const char *element, gpointer user_data, GError **)
{
	if (g_str_equal (element, "policy"))
		static_cast<PolicyReader *> (user_data)->section.clear ();
}

/* What to do about a Set the bus's policy refused: which users the policy
 * file lets call it, or that it is missing. */
std::string
policy_advice (const char *policy)
{
	const std::string me = "user " + user_name (getuid ());
	g_autofree char *contents = nullptr;
	g_autoptr(GError) error = nullptr;
	if (!g_file_get_contents (policy, &contents, nullptr, &error)) {
		if (g_error_matches (error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
			return std::string (policy) +
			       " is missing: the plug-in's package installs it there to let the rotation "
			       "service's user call Set; install rotation-service-plugin-streamer, or name "
			       "the policy file with --policy";
		return std::string ("cannot read ") + policy + ": " + error->message;
	}

	const GMarkupParser parser = { policy_start_element, policy_end_element, nullptr, nullptr, nullptr };
	PolicyReader reader;
	g_autoptr(GMarkupParseContext) context = g_markup_parse_context_new (&parser, G_MARKUP_PREFIX_ERROR_POSITION,
	                                                                      &reader, nullptr);
	if (!g_markup_parse_context_parse (context, contents, -1, &error) ||
	    !g_markup_parse_context_end_parse (context, &error))
		return std::string ("cannot read ") + policy + ": " + error->message;
	if (reader.allowed.empty ())
		return std::string (policy) + " lets no one call Set on " + streamer_name +
		       ": allow the rotation service's user to, as the plug-in's package does";

	std::string who;
	bool listed = false;
	for (size_t i = 0; i < reader.allowed.size (); i++) {
		who += (i == 0 ? "" : i + 1 == reader.allowed.size () ? " and " : ", ") + reader.allowed[i];
		listed = listed || reader.allowed[i] == me;
	}
	if (listed)
		return std::string (policy) + " lets " + who + " call Set, " + me +
		       " among them, yet the bus refused it: the bus reads the users' names when it loads "
		       "the file, so reload it if the user was made after (systemctl reload dbus), or "
		       "find the policy file that denies it";
	return std::string (policy) + " lets " + who + " call Set, not " + me +
	       ": run the rotation service (and streamer-check) as one of them, or build the "
	       "policy for this user (meson -Drotation_user=" + user_name (getuid ()) + ")";
}

/* One channel: what introspection, Get and Set brought back, and the value
 * written. */
struct Channel {
	int number = 0;
	std::string path;
	std::string point;
	Answer introspection;
	Answer get;
	Answer set;
	gint32 value = 0;
	/* Why the value written is --value's, or why nothing was written. */
	std::string not_read;
	/* The write was made the moment the name appeared (--watch). */
	bool at_appearance = false;
};

/* Reads the channel's Rotation, then writes it back (or --value's), as the
 * plug-in writes: a Set of an int32 Rotation. Nothing is written to an object
 * the streamer says it lacks. */
void
write_channel (GDBusConnection *bus, const Options &options, Channel *channel)
{
	call_streamer (bus, channel->path.c_str (), properties_interface, "Get",
	               g_variant_new ("(ss)", interface_name, "Rotation"), &channel->get);
	if (channel->get.no_object ())
		return;

	bool have_value = false;
	GVariant *body = channel->get.returned () ? g_dbus_message_get_body (channel->get.reply) : nullptr;
	if (body != nullptr && g_variant_is_of_type (body, G_VARIANT_TYPE ("(v)"))) {
		g_autoptr(GVariant) rotation = nullptr;
		g_variant_get (body, "(v)", &rotation);
		if (g_variant_is_of_type (rotation, G_VARIANT_TYPE_INT32)) {
			channel->value = g_variant_get_int32 (rotation);
			have_value = true;
		} else {
			channel->not_read = std::string ("Get gave Rotation as ") +
			                    g_variant_get_type_string (rotation) + ", not i (int32)";
		}
	} else if (channel->get.returned ()) {
		channel->not_read = std::string ("Get answered ") +
		                    (body != nullptr ? g_variant_get_type_string (body) : "nothing") +
		                    ", not (v)";
	} else if (channel->get.policy_refused ()) {
		channel->not_read = "the bus policy does not let user " + user_name (getuid ()) +
		                    " call Get (the shipped policy lets the rotation service call Set only)";
	} else {
		channel->not_read = "Get failed: " + channel->get.error ();
	}
	if (!have_value && options.has_value) {
		channel->value = options.value;
		have_value = true;
	}
	if (!have_value)
		return;

	call_streamer (bus, channel->path.c_str (), properties_interface, "Set",
	               g_variant_new ("(ssv)", interface_name, "Rotation",
	                              g_variant_new_int32 (channel->value)),
	               &channel->set);
}

void
introspect_channel (GDBusConnection *bus, Channel *channel)
{
	call_streamer (bus, channel->path.c_str (), "org.freedesktop.DBus.Introspectable", "Introspect",
	               nullptr, &channel->introspection);
}

std::string
milliseconds (gint64 microseconds)
{
	char text[G_ASCII_DTOSTR_BUF_SIZE];
	double ms = static_cast<double> (microseconds) / 1000;
	if (microseconds >= 10 * G_USEC_PER_SEC / 1000)
		g_snprintf (text, sizeof text, "%.0f ms", ms);
	else
		g_snprintf (text, sizeof text, "%.1f ms", ms);
	return text;
}

const char publish_first[] =
	"publish every channel object before taking com.tesk.Streamer: the rotation service "
	"writes every channel the moment the name appears, and does not retry a write that fails";

/* The channel's introspection data; NULL, with why, when there is none. */
GDBusNodeInfo *
introspection_data (const Answer &introspection, std::string *why)
{
	GVariant *body = introspection.returned () ? g_dbus_message_get_body (introspection.reply) : nullptr;
	if (body != nullptr && g_variant_is_of_type (body, G_VARIANT_TYPE ("(s)"))) {
		const char *xml = nullptr;
		g_variant_get (body, "(&s)", &xml);
		g_autoptr(GError) error = nullptr;
		GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (xml, &error);
		if (node != nullptr)
			return node;
		*why = std::string ("its introspection data cannot be read (") + error->message + ")";
	} else if (introspection.policy_refused ()) {
		*why = "not introspected: the bus policy does not let user " + user_name (getuid ()) +
		       " call Introspect on " + streamer_name;
	} else if (introspection.is ("org.freedesktop.DBus.Error.UnknownMethod") ||
	           introspection.is ("org.freedesktop.DBus.Error.UnknownInterface")) {
		*why = "the streamer offers no introspection (" + introspection.error () + ")";
	} else {
		*why = "Introspect failed (" + (introspection.returned () ? std::string ("no XML in its answer")
		                                                          : introspection.error ()) + ")";
	}
	return nullptr;
}

/* The channel's line, from its introspection where there is one, else from
 * the write, which shows an object that takes an int32 Rotation; no line
 * where neither shows anything. Returns whether the write's line follows:
 * not for an object that is not there. */
bool
report_channel (const Options &options, const Channel &channel)
{
	const char *point = channel.point.c_str ();
	const char *path = channel.path.c_str ();
	const Answer &missing = channel.get.no_object () ? channel.get : channel.set;
	if (missing.no_object ()) {
		if (channel.at_appearance)
			say ("FAIL", point, "%s was not there yet when %s appeared (%s): %s", path,
			     streamer_name, missing.error ().c_str (), publish_first);
		else
			say ("FAIL", point, "there is no object %s (%s): publish channels 1 to %d, each with %s, "
			     "before taking %s", path, missing.error ().c_str (), options.n_channels,
			     interface_name, streamer_name);
		return false;
	}

	std::string why;
	g_autoptr(GDBusNodeInfo) node = introspection_data (channel.introspection, &why);
	if (node == nullptr) {
		if (channel.set.returned ())
			say ("ok", point, "%s takes an int32 Rotation, as the write shows; %s", path, why.c_str ());
		return true;
	}
	GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface (node, interface_name);
	GDBusPropertyInfo *rotation = interface != nullptr
		? g_dbus_interface_info_lookup_property (interface, "Rotation") : nullptr;
	if (interface == nullptr) {
		say ("FAIL", point, "%s has no interface %s: publish channels 1 to %d, each with it, before "
		     "taking %s", path, interface_name, options.n_channels, streamer_name);
		return false;
	}
	if (rotation == nullptr)
		say ("FAIL", point, "%s at %s has no property Rotation: add it, <property name=\"Rotation\" "
		     "type=\"i\" access=\"readwrite\"/>", interface_name, path);
	else if (!g_str_equal (rotation->signature, "i"))
		say ("FAIL", point, "Rotation at %s is of type %s, not i (int32): the rotation service "
		     "writes an int32; declare it type=\"i\"", path, rotation->signature);
	else if ((rotation->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) == 0)
		say ("FAIL", point, "Rotation at %s is not writable (access \"read\"): the rotation "
		     "service writes it; declare it access=\"readwrite\" and accept Set", path);
	else
		say ("ok", point, "%s has %s with a writable Rotation of type i", path, interface_name);
	return true;
}

void
report_write (const Options &options, const Channel &channel)
{
	g_autofree char *point = g_strdup_printf ("write %d", channel.number);
	const Answer &set = channel.set;
	const std::string me = user_name (getuid ());

	if (!set.made) {
		say ("FAIL", point, "not written: %s, so there is no value to write back unchanged; %s",
		     channel.not_read.c_str (),
		     channel.get.returned () ? "the rotation service writes an int32: make Rotation of type i "
		                               "(or give --value DEGREES to see the streamer's answer)"
		                             : "give --value DEGREES to write that value instead");
		return;
	}

	std::string written = channel.not_read.empty ()
		? " (the value read with Get, written back)"
		: "; written with --value, since " + channel.not_read;
	if (set.returned ()) {
		std::string took = milliseconds (set.took);
		if (set.took > slow_answer)
			say ("WARN", point, "Set of Rotation = %d answered only after %s: the rotation service "
			     "waits for each write with its lock held, so every change and push waits as long; "
			     "answer at once, and apply the rotation after%s", channel.value, took.c_str (),
			     written.c_str ());
		else
			say ("ok", point, "Set of Rotation = %d answered in %s%s", channel.value, took.c_str (),
			     written.c_str ());
		return;
	}

	const std::string error = set.error ();
	if (set.timed_out ())
		say ("FAIL", point, "no answer to the Set of Rotation = %d within %d s, the rotation service's "
		     "time-out: its write fails with \"%s\"; answer Set at once, and apply the rotation "
		     "after", channel.value, plugin_timeout_seconds, error.c_str ());
	else if (set.failure != nullptr)
		say ("FAIL", point, "the Set of Rotation = %d got no answer: %s", channel.value, error.c_str ());
	else if (set.policy_refused ())
		say ("FAIL", point, "the bus refused the Set by its policy (%s): %s", error.c_str (),
		     policy_advice (options.policy).c_str ());
	else if (set.from_bus () && set.is ("org.freedesktop.DBus.Error.NoReply"))
		say ("FAIL", point, "the streamer went away before it answered the Set (%s)", error.c_str ());
	else if (set.from_bus ())
		say ("FAIL", point, "the bus did not deliver the Set (%s)", error.c_str ());
	else if (set.is ("org.freedesktop.DBus.Error.AccessDenied"))
		say ("FAIL", point, "the streamer itself refused the Set from user %s with AccessDenied (%s): "
		     "an sd-bus streamer refuses a property write from a caller that is not root unless the "
		     "property is marked SD_BUS_VTABLE_UNPRIVILEGED; mark Rotation so, and leave who may "
		     "write to the bus policy", me.c_str (), error.c_str ());
	else if (set.is ("org.freedesktop.DBus.Error.PropertyReadOnly"))
		say ("FAIL", point, "the streamer refused the Set: Rotation is read-only (%s): make it "
		     "writable", error.c_str ());
	else if (set.is ("org.freedesktop.DBus.Error.InvalidArgs"))
		say ("FAIL", point, "the streamer refused the Set of an int32 (%s): Rotation must be a "
		     "writable property of type i", error.c_str ());
	else
		say ("FAIL", point, "the streamer answered the Set with its own error (%s): the rotation "
		     "service logs it as a warning and does not retry; find why the streamer refuses it",
		     error.c_str ());
}

/* --watch: the name's appearance, and the push made then. */
struct Watch {
	GDBusConnection *bus;
	const Options *options;
	std::vector<Channel> *channels;
	GMainLoop *loop;
	bool appeared = false;
};

void
on_owner_changed (GDBusConnection *, const char *, const char *, const char *, const char *,
                  GVariant *parameters, gpointer user_data)
{
	auto watch = static_cast<Watch *> (user_data);
	const char *new_owner = nullptr;
	g_variant_get (parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
	if (watch->appeared || *new_owner == '\0')
		return;
	/* At once, in this callback, as the plug-in pushes. */
	watch->appeared = true;
	for (Channel &channel : *watch->channels) {
		channel.at_appearance = true;
		write_channel (watch->bus, *watch->options, &channel);
	}
	g_main_loop_quit (watch->loop);
}

gboolean
on_signal (gpointer loop)
{
	g_main_loop_quit (static_cast<GMainLoop *> (loop));
	return G_SOURCE_REMOVE;
}

/* Waits for the name to appear and writes every channel then; false when
 * interrupted first, or, with error set, when it cannot wait for a signal.
 * A second signal ends the check at once, also during those writes, which
 * hold up the loop until they are answered. */
bool
push_at_appearance (GDBusConnection *bus, const Options &options, std::vector<Channel> *channels,
                    GError **error)
{
	g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
	/* Before the line that says it waits: a signal from then on ends the
	 * wait. */
	if (!tool_stop_on_signals (on_signal, loop, error))
		return false;
	Watch watch = { bus, &options, channels, loop };
	guint subscription = g_dbus_connection_signal_subscribe (
		bus, bus_daemon, bus_daemon, "NameOwnerChanged", "/org/freedesktop/DBus", streamer_name,
		G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &watch, nullptr);
	/* After the subscription: an owner that comes from now on is seen. */
	std::string owner = describe_owner (bus);
	if (owner.empty ())
		say ("wait", "name", "%s has no owner yet: waiting for it to appear, then writing every "
		     "channel at once, as the rotation service does (Ctrl-C ends)", streamer_name);
	else
		say ("wait", "name", "%s is owned by %s already: waiting for it to appear anew (restart the "
		     "streamer), then writing every channel at once, as the rotation service does (Ctrl-C "
		     "ends)", streamer_name, owner.c_str ());
	g_main_loop_run (loop);
	/* From here on a signal ends the check at once, as before the wait. */
	tool_stop_by_default ();
	g_dbus_connection_signal_unsubscribe (bus, subscription);
	return watch.appeared;
}

gboolean
parse_number_option (const char *option_name, const char *value, gpointer data, GError **error)
{
	auto options = static_cast<Options *> (data);
	gint64 number = 0;
	if (g_str_equal (option_name, "--channels") || g_str_equal (option_name, "-k")) {
		if (!tool_parse_number (value, option_name, 1, G_MAXINT, &number, error))
			return FALSE;
		options->n_channels = static_cast<int> (number);
		return TRUE;
	}
	if (!tool_parse_number (value, option_name, G_MININT32, G_MAXINT32, &number, error))
		return FALSE;
	options->value = static_cast<gint32> (number);
	options->has_value = true;
	return TRUE;
}

} /* namespace */

int
main (int argc, char **argv)
{
	Options options;
	g_autofree char *policy = nullptr;

	tool_set_locale ("streamer-check");
	tool_print_lines_at_once ();

	auto number_callback = reinterpret_cast<gpointer> (parse_number_option);
	const GOptionEntry entries[] = {
		{ "channels", 'k', 0, G_OPTION_ARG_CALLBACK, number_callback,
		  "Check channels 1 to K, as many as the rotation service has (default 4)", "K" },
		{ "value", 'v', 0, G_OPTION_ARG_CALLBACK, number_callback,
		  "Write DEGREES to a channel whose Rotation this user may not read", "DEGREES" },
		{ "watch", 'w', 0, G_OPTION_ARG_NONE, &options.watch,
		  "Wait for com.tesk.Streamer to appear, and write every channel the moment it does",
		  nullptr },
		{ "policy", 'p', 0, G_OPTION_ARG_FILENAME, &policy,
		  "The bus policy file to name when the bus refuses a write (default " INSTALLED_POLICY ")",
		  "FILE" },
		{ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
	};

	int usage = tool_parse_options (argc, argv, "- check the streamer's half of the contract", summary,
	                                entries, &options);
	if (usage != 0)
		return usage;
	options.policy = policy != nullptr ? policy : const_cast<char *> (INSTALLED_POLICY);

	g_autoptr(GError) error = nullptr;
	g_autofree char *address = tool_system_bus_address ();
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
	if (bus == nullptr) {
		say ("FAIL", "bus", "cannot reach the system bus at %s (%s): start the bus daemon, or point "
		     "DBUS_SYSTEM_BUS_ADDRESS at it", address, error->message);
		return 1;
	}
	g_dbus_connection_set_exit_on_close (bus, FALSE);
	say ("ok", "bus", "the system bus at %s, as user %s", address, user_name (getuid ()).c_str ());

	std::vector<Channel> channels (static_cast<size_t> (options.n_channels));
	for (int i = 0; i < options.n_channels; i++) {
		channels[i].number = i + 1;
		channels[i].path = "/com/tesk/Streamer/Video/Channel/" + std::to_string (i + 1);
		channels[i].point = "channel " + std::to_string (i + 1);
	}

	bool activatable = is_activatable (bus);
	if (options.watch) {
		if (!push_at_appearance (bus, options, &channels, &error)) {
			if (error != nullptr)
				tool_error ("streamer-check: %s", error->message);
			else
				tool_error ("streamer-check: interrupted while waiting for %s to appear", streamer_name);
			return 1;
		}
		std::string owner = describe_owner (bus);
		say ("ok", "name", "%s appeared, owned by %s%s", streamer_name,
		     owner.empty () ? "a process that has gone since" : owner.c_str (),
		     activatable ? activatable_note : "");
	} else {
		std::string owner = describe_owner (bus);
		if (owner.empty ()) {
			if (activatable)
				say ("FAIL", "name", "%s has no owner, though the bus could start it (a service file "
				     "names it): the rotation service writes only to a streamer that owns its name, "
				     "and starts none; start the streamer (at boot, as a service), or run "
				     "streamer-check --watch and start it", streamer_name);
			else
				say ("FAIL", "name", "%s has no owner: start the streamer, or run streamer-check "
				     "--watch and start it", streamer_name);
			return 1;
		}
		say ("ok", "name", "%s is owned by %s%s", streamer_name, owner.c_str (),
		     activatable ? activatable_note : "");
	}

	for (Channel &channel : channels) {
		if (!channel.at_appearance)
			write_channel (bus, options, &channel);
		if (!channel.get.no_object () && !channel.set.no_object ())
			introspect_channel (bus, &channel);
		if (report_channel (options, channel))
			report_write (options, channel);
	}
	return failed ? 1 : 0;
}
