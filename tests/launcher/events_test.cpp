// The event transport: through the X server (client messages to gaWin and
// the mapping of other X events) and through the in-process queue; and
// MayUseX's choice of transport from the arguments.
#include "support/progress_fixture.h"

#include <string.h>

#include <vector>

namespace {

// Sends events and checks what NextEvent gives back, once per transport. The queue tests set
// m_bUseX to 0, so SendEvent and NextEvent work on m_pEventList; the server tests open a window
// first and go through gpDisplay and gaWin. The MayUseX test needs no fixture, as it passes
// argument vectors alone.
class QueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetProgressState();
        ResetEvents();
        m_bUseX = 0;
    }
    void TearDown() override { ResetEvents(); }
};

TEST_F(QueueTest, EventsComeOutFirstInFirstOut)
{
    SendEvent(EVENT_START);
    SendEvent(EVENT_UNPACKED);
    SendEvent(EVENT_INSTALL);
    SendEvent(42);
    EXPECT_EQ(NextEvent(), EVENT_START);
    // Sent while 42 is still waiting, so a redraw must line up behind it and gets no precedence.
    SendEvent(EVENT_REDRAW);
    EXPECT_EQ(NextEvent(), EVENT_UNPACKED);
    EXPECT_EQ(NextEvent(), EVENT_INSTALL);
    EXPECT_EQ(NextEvent(), 42);
    EXPECT_EQ(NextEvent(), EVENT_REDRAW);
    EXPECT_EQ(m_pEventList, nullptr);
}

TEST_F(QueueTest, EmptyQueueGivesFinish)
{
    // Reading an empty queue returns at once instead of waiting, and doing so leaves the queue
    // usable for the later send.
    EXPECT_EQ(NextEvent(), EVENT_FINISH);
    EXPECT_EQ(NextEvent(), EVENT_FINISH);
    SendEvent(EVENT_RUN_SETUP);
    EXPECT_EQ(NextEvent(), EVENT_RUN_SETUP);
    EXPECT_EQ(NextEvent(), EVENT_FINISH);
}

class XTransportTest : public XServerTest {};

TEST_F(XTransportTest, PostedEventComesBackThroughTheServer)
{
    OpenWindow();
    for (int code = EVENT_START; code <= EVENT_REDRAW; code++) {
        SCOPED_TRACE(code);
        SendEvent(code);
        // The record as it arrives: the code in the message type and in
        // the first 32-bit item.
        XEvent peek;
        // XPeekEvent flushes the request, waits for the event and leaves it queued, so the
        // NextEvent below reads this same record.
        XPeekEvent(gpDisplay, &peek);
        EXPECT_EQ(peek.type, ClientMessage);
        EXPECT_EQ(peek.xclient.window, gaWin);
        EXPECT_EQ(peek.xclient.format, 32);
        EXPECT_EQ(peek.xclient.message_type, (Atom)code);
        EXPECT_EQ(peek.xclient.data.l[0], code);
        EXPECT_EQ(NextEvent(), code);
    }
    EXPECT_EQ(m_pEventList, nullptr);   // nothing went into the local queue
}

TEST_F(XTransportTest, OtherEventsGiveNoLauncherEvent)
{
    OpenWindow();
    struct Case {
        const char *name;
        int type;
        // The number of Expose events still to follow; only the last of a series, with 0, asks for
        // a redraw.
        int exposeCount;
        int expected;
    };
    const std::vector<Case> cases = {
        {"Expose with count 2", Expose, 2, EVENT_NONE},
        {"Expose with count 0", Expose, 0, EVENT_REDRAW},
        {"KeyPress", KeyPress, 0, EVENT_NONE},
        {"ConfigureNotify", ConfigureNotify, 0, EVENT_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XEvent event;
        // Clears the whole union, since the cases fill in only a few fields.
        memset(&event, 0, sizeof(event));
        event.type = c.type;
        event.xany.window = gaWin;
        if (c.type == Expose) {
            event.xexpose.count = c.exposeCount;
            event.xexpose.width = 10;
            event.xexpose.height = 10;
        }
        // An empty mask delivers the event to the window's creator: us.
        ASSERT_NE(XSendEvent(gpDisplay, gaWin, False, NoEventMask, &event), 0);
        EXPECT_EQ(NextEvent(), c.expected);
    }
}

TEST(MayUseX, DisplayOptionsAreCaseSensitivePrefixes)
{
    struct Case {
        std::vector<const char *> args;   // argv[1..]
        int expected;
    };
    // "-rsp1x" matches by its start and gives 0, while "-rsp" and "-r" are too short to match and
    // give 1.
    const std::vector<Case> cases = {
        {{}, 1},
        {{"-rsp1x"}, 0},
        {{"-r:"}, 0},
        {{"-r:answers"}, 0},
        {{"-rsp2"}, 0},
        {{"-rsp3"}, 1},
        {{"-R:"}, 1},
        {{"-RSP1"}, 1},
        {{"-rsp"}, 1},
        {{"-r"}, 1},
        {{"-patch", "/opt/q", "-rsp1"}, 0},
    };
    for (const Case &c : cases) {
        // This would match "-r:", so the case without arguments gives 1 only if the scan starts at
        // argv[1].
        std::vector<char *> argv = {const_cast<char *>("-r:argv0-is-not-looked-at")};
        std::string trace;
        for (const char *a : c.args) {
            argv.push_back(const_cast<char *>(a));
            trace += std::string(a) + " ";
        }
        SCOPED_TRACE(trace);
        argv.push_back(nullptr);
        // The closing null is not counted: three arguments make five entries and a count of 4.
        EXPECT_EQ(MayUseX((int)argv.size() - 1, argv.data()), c.expected);
    }
}

}  // namespace
