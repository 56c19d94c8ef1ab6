/* Elements of the host's array that cannot be read as channels: named in a
 * warning and left alone, while the other channels go on. */

#include "fixture.h"

namespace {

/* A channel object of a type of its own whose "current-rotation" is the
 * property that make_pspec gives; its getter and setter do nothing. */
GObject *
odd_channel (const char *type_name, GParamSpec *(*make_pspec) ())
{
	GType type = g_type_from_name (type_name);
	if (type == 0) {
		auto class_init = [] (gpointer klass, gpointer data) {
			auto object_class = G_OBJECT_CLASS (klass);
			object_class->get_property = [] (GObject *, guint, GValue *, GParamSpec *) {};
			object_class->set_property = [] (GObject *, guint, const GValue *, GParamSpec *) {};
			auto make = reinterpret_cast<GParamSpec *(*) ()> (data);
			g_object_class_install_property (object_class, 1, make ());
		};
		GTypeInfo info {};
		info.class_size = sizeof (GObjectClass);
		info.class_init = class_init;
		info.class_data = reinterpret_cast<gconstpointer> (make_pspec);
		info.instance_size = sizeof (GObject);
		type = g_type_register_static (G_TYPE_OBJECT, type_name, &info, static_cast<GTypeFlags> (0));
	}
	return G_OBJECT (g_object_new (type, nullptr));
}

constexpr auto readable = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

/* A channel whose rotation is unsigned: GLib would convert it at a read,
 * while a change handler that takes the type it declares would fail. */
gpointer
uint_channel ()
{
	return odd_channel ("UintRotationChannel", [] {
		return g_param_spec_uint ("current-rotation", nullptr, nullptr, 0, 360, 90, readable);
	});
}
const char uint_fault[] = "of type UintRotationChannel has a \"current-rotation\" property of type guint, not gint";

/* The host's own array: what the plug-in reads. */
GArray *
array_of (HostService *host)
{
	GArray *channels = nullptr;
	g_object_get (host, "channels", &channels, nullptr);
	g_array_unref (channels); /* the host keeps its own reference */
	return channels;
}

} /* namespace */

struct BadChannelCase {
	const char *name;
	/* The element; NULL stands for itself. Never freed: the array it joins
	 * lives as long as the process. */
	gpointer (*make) ();
	/* What the warning says is wrong with it. */
	const char *fault;
	/* Whether it joins the array after the entry point. */
	bool appended;
};

class BadChannel : public PluginTest, public ::testing::WithParamInterface<BadChannelCase> {};

/* Channel 2 is the bad one; channels 1 and 3 are good. An element that was
 * there at the start is left without a subscription; at the push, whenever
 * it joined, it is not written. Either says so once, naming the channel. */
TEST_P (BadChannel, WarnedAndNotWritten)
{
	const BadChannelCase &c = GetParam ();
	gpointer bad = c.make ();
	make_host ({ 0 });
	GArray *channels = array_of (host_);
	g_autoptr(HostChannel) third = host_channel_new (180);
	auto add_bad_and_third = [&] {
		g_array_append_val (channels, bad);
		host_service_add_channel (host_, third);
	};

	if (!c.appended)
		add_bad_and_third ();
	ASSERT_TRUE (init_plugin ());
	if (c.appended)
		add_bad_and_third ();
	streamer_.start ({ "--channels", "3" });
	ASSERT_TRUE (wait_for_debug (logs::set (3)));

	/* A change of the bad element's rotation, where it has one, is not
	 * forwarded; a change of channel 1 is. */
	if (bad != nullptr && G_IS_OBJECT (bad) &&
	    g_object_class_find_property (G_OBJECT_GET_CLASS (bad), "current-rotation") != nullptr)
		g_object_notify (G_OBJECT (bad), "current-rotation");
	Write last = barrier (0);

	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 3, 180, false }, last }));
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::set (2)), 0u);
	std::vector<std::string> warnings;
	if (!c.appended) {
		warnings.push_back (std::string ("Channel 2 ") + c.fault + "; not forwarding its changes.");
		EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::connect (1)), 0u);
	}
	warnings.push_back (std::string ("Channel 2 ") + c.fault + "; not writing it to com.tesk.Streamer.");
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), warnings);
	/* Nothing from GLib either: the plug-in read nothing it could not. */
	for (const LogRecord &record : captured_logs ())
		EXPECT_FALSE (record.has_domain && is_warning_or_worse (record)) << record.message;
}

INSTANTIATE_TEST_SUITE_P (
	, BadChannel,
	::testing::Values (
		BadChannelCase { "MissingProperty",
		                 [] () -> gpointer { return g_object_new (G_TYPE_OBJECT, nullptr); },
		                 "of type GObject has no \"current-rotation\" property", false },
		BadChannelCase { "NullElement", [] () -> gpointer { return nullptr; }, "is NULL", false },
		BadChannelCase { "NotAGObject",
		                 [] () -> gpointer {
			                 return g_param_spec_ref_sink (g_param_spec_int (
				                 "current-rotation", nullptr, nullptr, 0, 1, 0, readable));
		                 },
		                 "is not a GObject", false },
		BadChannelCase { "StringTyped",
		                 [] () -> gpointer {
			                 return odd_channel ("StringRotationChannel", [] {
				                 return g_param_spec_string ("current-rotation", nullptr, nullptr,
				                                             "90", readable);
			                 });
		                 },
		                 "of type StringRotationChannel has a \"current-rotation\" property of "
		                 "type gchararray, not gint", false },
		BadChannelCase { "UintTyped", uint_channel, uint_fault, false },
		BadChannelCase { "WriteOnly",
		                 [] () -> gpointer {
			                 return odd_channel ("WriteOnlyRotationChannel", [] {
				                 return g_param_spec_int (
					                 "current-rotation", nullptr, nullptr, G_MININT, G_MAXINT, 90,
					                 static_cast<GParamFlags> (G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS));
			                 });
		                 },
		                 "of type WriteOnlyRotationChannel has a \"current-rotation\" property "
		                 "that cannot be read", false },
		BadChannelCase { "AppendedLater", uint_channel, uint_fault, true }),
	CaseName ());
