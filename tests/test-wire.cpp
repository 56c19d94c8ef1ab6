/* What the plug-in puts on the bus, as a monitor of the private bus sees it:
 * per write, the proxy's two questions to the bus daemon and the Set, and
 * nothing else; and nothing at all while the streamer is away. */

#include "fixture.h"

#include <algorithm>

namespace {

/* Late enough that a time-out of up to 4 s in place of GIO's default of 25 s
 * fails the write, and early enough to keep the case short: it makes two. */
const char slow_answer_ms[] = "4000";

/* A message the plug-in sent, as the assertions show it. A call to the
 * unique name the bus last gave it as com.tesk.Streamer's owner is shown as
 * addressed to "the streamer". The body is in GVariant's text form, where an
 * int32 is a bare number and any other integer type is named ("<int64 90>"). */
std::string
describe (const SeenMessage &m, const std::string &streamer)
{
	std::string text = m.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL ? "" : "not a call: ";
	text += m.interface + "." + m.member + " (" + m.signature + ") to " +
	        (!streamer.empty () && m.destination == streamer ? "the streamer" : m.destination) +
	        " at " + m.path;
	if (!m.body.empty ())
		text += " " + m.body;
	return text;
}

/* The calls these writes make, one after the other. */
std::vector<std::string>
traffic (const std::vector<Write> &writes)
{
	std::vector<std::string> calls;
	for (const Write &w : writes) {
		calls.push_back ("org.freedesktop.DBus.StartServiceByName (su) to org.freedesktop.DBus at "
		                 "/org/freedesktop/DBus ('com.tesk.Streamer', uint32 0)");
		calls.push_back ("org.freedesktop.DBus.GetNameOwner (s) to org.freedesktop.DBus at "
		                 "/org/freedesktop/DBus ('com.tesk.Streamer',)");
		calls.push_back ("org.freedesktop.DBus.Properties.Set (ssv) to the streamer at "
		                 "/com/tesk/Streamer/Video/Channel/" + std::to_string (w.channel) +
		                 " ('com.tesk.Streamer.Video.Channel', 'Rotation', <" +
		                 std::to_string (w.rotation) + ">)");
	}
	return calls;
}

} /* namespace */

struct WireCase {
	const char *name;
	std::vector<std::string> streamer_options;
	std::vector<int> rotations;
	bool streamer_leaves; /* before the live change */
};

class Wire : public PluginTest, public ::testing::WithParamInterface<WireCase> {
protected:
	void TearDown () override
	{
		monitor_.stop ();
		g_clear_object (&connection_);
		PluginTest::TearDown ();
	}

	/* What this process's system bus connection, which is the plug-in's,
	 * has sent since the last call. */
	std::vector<std::string> sent ()
	{
		std::vector<SeenMessage> seen;
		g_autoptr(GError) error = nullptr;
		if (!monitor_.take (connection_, &seen, &error)) {
			ADD_FAILURE () << error->message;
			return {};
		}
		const std::string self = g_dbus_connection_get_unique_name (connection_);
		std::vector<std::string> texts;
		for (const auto &m : seen) {
			if (m.sender == self) {
				texts.push_back (describe (m, streamer_owner_));
				if (m.member == "GetNameOwner")
					owner_questions_.push_back (m.serial);
				if (m.member == "AddMatch")
					match_rules_.push_back (m.body);
			} else if (m.type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && m.destination == self &&
			           std::find (owner_questions_.begin (), owner_questions_.end (), m.reply_serial) !=
			                   owner_questions_.end ()) {
				g_autoptr(GVariant) reply = g_variant_parse (G_VARIANT_TYPE ("(s)"), m.body.c_str (),
				                                             nullptr, nullptr, nullptr);
				const char *owner = nullptr;
				if (reply != nullptr)
					g_variant_get (reply, "(&s)", &owner);
				streamer_owner_ = owner != nullptr ? owner : "";
			}
		}
		return texts;
	}

	BusMonitor monitor_;
	GDBusConnection *connection_ = nullptr;
	std::vector<std::string> match_rules_; /* every one added, from the start */
	std::vector<guint32> owner_questions_; /* the plug-in's GetNameOwner calls */
	std::string streamer_owner_;           /* the last answer to one of them */
};

TEST_P (Wire, OnlyTheContractedCalls)
{
	const WireCase &c = GetParam ();
	g_autoptr(GError) error = nullptr;
	ASSERT_TRUE (monitor_.start (bus_.address ().c_str (), &error)) << error->message;
	connection_ = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
	ASSERT_NE (connection_, nullptr) << error->message;
	sent (); /* this process's Hello */

	/* Absent at start, so that its appearance brings the full push alone. */
	make_host (c.rotations);
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::gone));
	sent (); /* the name watch's start */

	const auto n = static_cast<int> (c.rotations.size ());
	std::vector<std::string> options { "--channels", std::to_string (n) };
	options.insert (options.end (), c.streamer_options.begin (), c.streamer_options.end ());
	streamer_.start (options);
	ASSERT_TRUE (wait_for_writes (c.rotations.size ()));
	EXPECT_EQ (sent (), traffic (expected_push ())) << "the full push";

	if (c.streamer_leaves) {
		streamer_.stop ();
		ASSERT_TRUE (wait_for_debug (logs::gone, 2));
		EXPECT_EQ (sent (), std::vector<std::string> {}) << "the streamer leaving";
	}
	host_channel_set_rotation (channel (static_cast<guint> (n - 1)), 45);
	EXPECT_EQ (sent (), c.streamer_leaves ? std::vector<std::string> {} : traffic ({ { n, 45, false } }))
		<< "the live change";
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::not_up), c.streamer_leaves ? 1u : 0u);

	/* The only match rule is the name watch's, added once at its start. */
	ASSERT_EQ (match_rules_.size (), 1u);
	EXPECT_NE (match_rules_[0].find ("member='NameOwnerChanged'"), std::string::npos) << match_rules_[0];
	EXPECT_NE (match_rules_[0].find ("arg0='com.tesk.Streamer'"), std::string::npos) << match_rules_[0];
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> {});
}

INSTANTIATE_TEST_SUITE_P (
	, Wire,
	::testing::Values (
		WireCase { "PushThenChange", {}, { 0, 90, 180 }, false },
		/* Every write answered late, well inside the default time-out. */
		WireCase { "SlowStreamer", { "--delay-ms", slow_answer_ms }, { 270 }, false },
		/* A change after the streamer went away writes nothing. */
		WireCase { "ChangeAfterStreamerLeft", {}, { 0, 90 }, true }),
	CaseName ());
