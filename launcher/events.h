// The launcher's events and their transport.
//
// A run is a chain of numbered events; each handler posts the next one.
// With the display the events travel as client messages through the X
// server to the progress window, so window exposures and launcher events
// arrive through one blocking wait. Without the display they go through an
// in-process first-in-first-out queue of heap nodes.
#ifndef QV_LAUNCHER_EVENTS_H
#define QV_LAUNCHER_EVENTS_H

#include <stdint.h>

#include "base/base.h"

// Event codes. 0 means "no launcher event" (an X event that carries none);
// the loop ignores 0 and every code outside EVENT_START..EVENT_REDRAW.
enum {
    EVENT_NONE = 0,
    EVENT_START = 1,      // the run begins; posted once by main()
    EVENT_INSTALL = 2,    // stage the setup files
    EVENT_UNPACKED = 3,   // staging finished, hide the window
    EVENT_RUN_SETUP = 4,  // run the staged setup program and wait for it
    EVENT_FINISH = 5,     // remove the staging directory and exit
    EVENT_REDRAW = 6      // repaint the window (an Expose with count 0)
};

// One queued event of the in-process queue.
struct EventNode {
    int32_t code;             // the event code
    struct EventNode *next;   // following node, null at the tail
};

extern struct EventNode *m_pEventList;  // queue head; null when empty

// Posts an event. With the display: a ClientMessage (message type and
// first data item = code) sent to gaWin on gpDisplay, not flushed here.
// Without it: a new node appended at the tail of m_pEventList. A node that
// cannot be allocated ends the process with a message and status 255.
void SendEvent(int code);

// Returns the next event code. With the display it blocks in XNextEvent:
// an Expose with count 0 gives EVENT_REDRAW, a ClientMessage gives its
// message type, anything else 0. Without it: the head of the queue is
// unlinked, freed and its code returned; an empty queue gives EVENT_FINISH.
int NextEvent(void);

// Returns 0 when one of argv[1..argc-1] begins with "-r:", "-rsp1" or
// "-rsp2" (case-sensitive), 1 otherwise. main() stores it into m_bUseX.
int MayUseX(int argc, char **argv);

// Frees every queued node and sets m_bUseX back to 1 (test reset).
void ResetEvents(void);

#endif
