// The launcher's event transport: client messages through the X server to
// the progress window when the display is used, an in-process FIFO queue of
// heap nodes otherwise; and MayUseX, which decides between the two.
#include "launcher/events.h"

#include <stdlib.h>
#include <string.h>

#include "launcher/launcher.h"
#include "progress/progress.h"

// Head of the in-process queue; null when empty. SendEvent appends at the
// tail, NextEvent unlinks the head. Only used without the display.
struct EventNode *m_pEventList = NULL;

void SendEvent(int code)
{
    if (m_bUseX) {
        SendWindowMessage(code);
        return;
    }

    struct EventNode *pNode = (struct EventNode *)malloc(sizeof(*pNode));
    if (pNode == NULL)
        FatalExit("%s: cannot allocate memory for an event\n", gpProgramName);
    pNode->code = code;
    pNode->next = NULL;

    struct EventNode **ppLink = &m_pEventList;
    while (*ppLink != NULL)
        ppLink = &(*ppLink)->next;
    *ppLink = pNode;
}

int NextEvent(void)
{
    if (m_bUseX)
        return NextWindowEvent(EVENT_REDRAW);

    struct EventNode *pNode = m_pEventList;
    if (pNode == NULL)
        return EVENT_FINISH;
    m_pEventList = pNode->next;
    int code = pNode->code;
    free(pNode);
    return code;
}

int MayUseX(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "-r:", 3) == 0 || strncmp(argv[i], "-rsp1", 5) == 0 ||
            strncmp(argv[i], "-rsp2", 5) == 0)
            return 0;
    }
    return 1;
}

void ResetEvents(void)
{
    while (m_pEventList != NULL) {
        struct EventNode *pNext = m_pEventList->next;
        free(m_pEventList);
        m_pEventList = pNext;
    }
    m_bUseX = 1;
}
