/* Whatever the host, the bus or the streamer does, the host lives on. */

#include "fixture.h"

namespace {

class Faults : public PluginTest {};

/* A host object of its own type whose "channels" property is of the given
 * type, and whose getter leaves the value unset. */
GObject *
odd_host (const char *type_name, GType channels_type)
{
	GType type = g_type_from_name (type_name);
	if (type == 0) {
		auto class_init = [] (gpointer klass, gpointer data) {
			auto object_class = G_OBJECT_CLASS (klass);
			object_class->get_property = [] (GObject *, guint, GValue *, GParamSpec *) {};
			GType value_type = GPOINTER_TO_SIZE (data);
			auto flags = static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
			g_object_class_install_property (
				object_class, 1,
				value_type == G_TYPE_POINTER
					? g_param_spec_pointer ("channels", nullptr, nullptr, flags)
					: g_param_spec_boxed ("channels", nullptr, nullptr, value_type, flags));
		};
		GTypeInfo info {};
		info.class_size = sizeof (GObjectClass);
		info.class_init = class_init;
		info.class_data = GSIZE_TO_POINTER (channels_type);
		info.instance_size = sizeof (GObject);
		type = g_type_register_static (G_TYPE_OBJECT, type_name, &info, static_cast<GTypeFlags> (0));
	}
	return G_OBJECT (g_object_new (type, nullptr));
}

} /* namespace */

struct BadHostCase {
	const char *name;
	GObject *(*make) ();
	const char *warning;
};

class BadHost : public PluginTest, public ::testing::WithParamInterface<BadHostCase> {};

TEST_P (BadHost, RefusedWithAWarning)
{
	const BadHostCase &c = GetParam ();
	g_autoptr(GObject) host = c.make ();

	EXPECT_FALSE (init_plugin (host));
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> { c.warning });
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::watching), 0u);

	/* No watch: the streamer's arrival reaches a watch of our own, on the same
	 * connection and started later, and nothing of the plug-in's. */
	streamer_.start ();
	bool appeared = false;
	guint watch = g_bus_watch_name (G_BUS_TYPE_SYSTEM, "com.tesk.Streamer", G_BUS_NAME_WATCHER_FLAGS_NONE,
	                                [] (GDBusConnection *, const char *, const char *, gpointer data) {
		                                *static_cast<bool *> (data) = true;
	                                }, nullptr, &appeared, nullptr);
	ASSERT_TRUE (wait_until ([&] { return appeared; }, "our own watch"));
	g_bus_unwatch_name (watch);
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::up), 0u);
}

INSTANTIATE_TEST_SUITE_P (
	, BadHost,
	::testing::Values (
		BadHostCase { "NoChannelsProperty",
		              [] { return G_OBJECT (g_object_new (G_TYPE_OBJECT, nullptr)); },
		              "Host object of type GObject has no \"channels\" property; "
		              "not watching com.tesk.Streamer." },
		BadHostCase { "ChannelsNotAnArray",
		              [] { return odd_host ("PointerChannelsHost", G_TYPE_POINTER); },
		              "Host object of type PointerChannelsHost has a \"channels\" property of "
		              "type gpointer, not GArray; not watching com.tesk.Streamer." },
		BadHostCase { "ChannelsYieldNoArray",
		              [] { return odd_host ("EmptyChannelsHost", G_TYPE_ARRAY); },
		              "Host object of type EmptyChannelsHost holds no \"channels\" array; "
		              "not watching com.tesk.Streamer." }),
	CaseName ());

/* Each read of channel 1's rotation emits a notification on the reading
 * thread, which holds the plug-in's lock at that moment: channel 1's own, or
 * channel 2's. Neither may deadlock or loop, and every change is written. A
 * change of channel 1 notified by its own getter restarts its emission, which
 * is honoured once: it writes twice. */
struct NotifyingGetterCase {
	const char *name;
	guint notified;
	std::vector<Write> writes;
	std::vector<std::string> skipped;
};

const char nested[] = "Skipping notification for 'current-rotation' property emitted while reading a channel.";
const char restarted[] = "Skipping notification for 'current-rotation' property: its emission restarted again.";

class NotifyingGetter : public PluginTest, public ::testing::WithParamInterface<NotifyingGetterCase> {};

TEST_P (NotifyingGetter, NoDeadlockNoLoop)
{
	const NotifyingGetterCase &c = GetParam ();
	auto is_skip = [] (const LogRecord &record) {
		return is_debug (record) && g_str_has_prefix (record.message.c_str (), "Skipping");
	};
	streamer_.start ({ "--channels", "2" });
	make_host ({ 0, 90 });
	host_channel_notify_on_get (channel (0), channel (c.notified));

	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_writes (2));
	host_channel_set_rotation (channel (0), 180);
	host_channel_set_rotation (channel (1), 270);
	ASSERT_TRUE (wait_for_writes (c.writes.size ()));
	Write last = barrier (1);

	std::vector<Write> writes = c.writes;
	writes.push_back (last);
	EXPECT_EQ (streamer_.writes, writes);
	EXPECT_EQ (plugin_log_texts (is_skip), c.skipped);
}

INSTANTIATE_TEST_SUITE_P (
	, NotifyingGetter,
	::testing::Values (
		NotifyingGetterCase { "ItsOwnChannel", 0,
		                      { { 1, 0, false }, { 2, 90, false }, { 1, 180, false }, { 1, 180, false }, { 2, 270, false } },
		                      { nested, restarted } },
		NotifyingGetterCase { "AnotherChannel", 1,
		                      { { 1, 0, false }, { 2, 90, false }, { 1, 180, false }, { 2, 270, false } },
		                      { nested, nested } }),
	CaseName ());

TEST_F (Faults, HostClosesTheModule)
{
	/* The watch and the change handlers outlive the host's handle. */
	make_host ({ 0, 90 });
	ASSERT_TRUE (init_plugin ());
	close_plugin ();

	host_channel_set_rotation (channel (0), 45);
	streamer_.start ({ "--channels", "2" });
	ASSERT_TRUE (wait_for_writes (2));
	host_channel_set_rotation (channel (1), 180);
	ASSERT_TRUE (wait_for_writes (3));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 45, false }, { 2, 90, false }, { 2, 180, false } }));
}

const char no_bus[] = "Cannot connect to the system bus; rotations are not forwarded to "
                      "com.tesk.Streamer until the rotation service restarts.";
const char bus_closed[] = "The system bus connection was closed; rotations are not forwarded to "
                          "com.tesk.Streamer until the rotation service restarts.";

TEST_F (Faults, NoSystemBus)
{
	use_missing_bus ();
	make_host ({ 0 });

	/* The watch gives up at once: said once, as a warning; the host goes on. */
	EXPECT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::gone));
	host_channel_set_rotation (channel (0), 90);
	host_channel_set_rotation (channel (0), 180);
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::not_up), 2u);
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::up), 0u);
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> { no_bus });
}

/* A host that keeps running when the system bus goes away (it turned off
 * GIO's exit-on-close) hears of it once, whether the streamer was up or not,
 * and its later changes are dropped without blocking. */
struct BusGoesAwayCase {
	const char *name;
	bool streamer_up;
};

class BusGoesAway : public PluginTest, public ::testing::WithParamInterface<BusGoesAwayCase> {};

TEST_P (BusGoesAway, SaidOnceThenChangesDropped)
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
	ASSERT_NE (bus, nullptr) << error->message;
	g_dbus_connection_set_exit_on_close (bus, FALSE);

	if (GetParam ().streamer_up)
		streamer_.start ({ "--channels", "1" });
	make_host ({ 0 });
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (GetParam ().streamer_up ? logs::up : logs::gone));

	stop_bus ();
	ASSERT_TRUE (wait_until ([&] { return g_dbus_connection_is_closed (bus); }, "the connection to close"));
	ASSERT_TRUE (wait_until ([] { return !plugin_log_texts (is_warning_or_worse).empty (); },
	                         "the warning"));
	/* The streamer lost its name with the bus and exited: reap it. */
	streamer_.kill ();

	size_t not_up = count_logs (G_LOG_LEVEL_DEBUG, logs::not_up);
	host_channel_set_rotation (channel (0), 90);
	host_channel_set_rotation (channel (0), 180);
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::not_up), not_up + 2);
	/* Let anything else that was coming arrive. */
	while (g_main_context_iteration (nullptr, FALSE))
		;
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> { bus_closed });
}

INSTANTIATE_TEST_SUITE_P (
	, BusGoesAway,
	::testing::Values (BusGoesAwayCase { "StreamerUp", true },
	                   BusGoesAwayCase { "StreamerAway", false }),
	CaseName ());

TEST_F (Faults, StreamerDiesDuringPush)
{
	streamer_.start ({ "--channels", "4", "--kill-after", "2" });
	make_host ({ 0, 90, 180, 270 });

	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_writes (2));
	ASSERT_TRUE (wait_for_debug (logs::gone));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 2, 90, false } }));
	/* The streamer vanished after its second answer: the rest failed. */
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse).size (), 2u);

	streamer_.kill (); /* reaps the dead one */
	host_channel_set_rotation (channel (3), 0);
	streamer_.writes.clear ();
	streamer_.start ({ "--channels", "4" });
	ASSERT_TRUE (wait_for_writes (4));
	EXPECT_EQ (streamer_.writes, expected_push ());
}

TEST_F (Faults, ChangeDuringSlowPushWaits)
{
	streamer_.start ({ "--channels", "3", "--delay-ms", "100" });
	make_host ({ 0, 90, 180 });

	/* While the main thread pushes, another thread changes channel 1: its
	 * notification waits for the push, then writes the value of then. */
	struct Change {
		HostChannel *channel;
		bool pushing;
	} change { channel (0), false };
	GThread *changer = g_thread_new ("changer", [] (gpointer data) -> gpointer {
		auto c = static_cast<Change *> (data);
		c->pushing = await_log (G_LOG_LEVEL_DEBUG, logs::set (1));
		host_channel_set_rotation (c->channel, 45);
		return nullptr;
	}, &change);

	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_writes (4));
	g_thread_join (changer);
	ASSERT_TRUE (change.pushing);

	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 2, 90, false }, { 3, 180, false }, { 1, 45, false } }));
	std::vector<std::string> debug = plugin_log_texts (is_debug);
	std::vector<std::string> tail (debug.end () - 5, debug.end ());
	EXPECT_EQ (tail, (std::vector<std::string> { logs::set (1), logs::set (2), logs::set (3),
	                                             logs::received (), logs::set (1) }));
}
