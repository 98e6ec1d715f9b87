// The launcher's wildcard matcher: '*' and '?' over plain bytes.
//
// It makes one pass over the text with a single back-step count: after a
// star, k counts the pattern characters matched since the star; on a
// mismatch the pattern goes back by k and the star takes over the text
// character, but the text itself never moves back. That is enough for the
// names it is used on (library members, patch-list entries) and keeps the
// work linear; patterns that need a deeper back-track do not match.
#include "patch/patch.h"

namespace {

// The steps of the matcher, and the two ends of a match.
enum MatchStep {
    STEP_MAIN,     // look at the pattern character
    STEP_STAR,     // a star (or a back-step onto the run after one)
    STEP_ADVANCE,  // one pattern character matched one text character
    STEP_MATCHED,  // the text matches the pattern
    STEP_FAILED    // it does not
};

// Where the matcher stands.
struct MatchState {
    const char *pattern;
    const char *text;
    size_t p;            // pattern position
    size_t t;            // text position
    int bAfterStar;      // a star has been seen and the text has not ended
    size_t k;            // pattern characters matched since the last star
};

} // namespace

// Looks at the pattern character. Returns the next step.
static MatchStep StepMain(MatchState *m)
{
    const char *pattern = m->pattern;
    if (pattern[m->p] == '*')
        return STEP_STAR;
    if (pattern[m->p] == '?')
        return m->text[m->t] == '\0' ? STEP_FAILED : STEP_ADVANCE;
    // A literal, or the pattern's end while a star is open.
    if (pattern[m->p] == '\\' && (pattern[m->p + 1] == '*' || pattern[m->p + 1] == '?'))
        m->p++;
    if (pattern[m->p] == m->text[m->t])
        return STEP_ADVANCE;
    if (m->k == 0)
        return STEP_FAILED;
    // k counts only steps taken since the star, so p stays at or after the
    // first character behind it.
    m->p -= m->k;
    return STEP_STAR;
}

// Passes a run of stars, then lets the star take text characters until one
// matches the pattern character after it. Returns the next step.
static MatchStep StepStar(MatchState *m)
{
    const char *pattern = m->pattern;
    const char *text = m->text;
    while (pattern[m->p] == '*')
        m->p++;
    if (pattern[m->p] == '\0')
        return STEP_MATCHED;
    m->bAfterStar = 1;
    m->k = 0;
    if (text[m->t] == '\0')
        return STEP_FAILED;
    if (text[m->t] != pattern[m->p]) {
        for (;;) {
            if (pattern[m->p] == '?') {
                m->p++;
                while (pattern[m->p] == '*')
                    m->p++;
            }
            m->t++;
            if (text[m->t] == '\0')
                return pattern[m->p] == '\0' ? STEP_MATCHED : STEP_FAILED;
            if (text[m->t] == pattern[m->p])
                break;
        }
    }
    return STEP_ADVANCE;
}

// Moves past one matched pattern character and text character. Returns the
// next step.
static MatchStep StepAdvance(MatchState *m)
{
    if (m->pattern[m->p] != '\0')
        m->p++;
    if (m->text[m->t] == '\0')
        m->bAfterStar = 0;
    else
        m->t++;
    if (m->bAfterStar)
        m->k++;
    if (m->pattern[m->p] != '\0' || m->bAfterStar)
        return STEP_MAIN;
    return m->text[m->t] == '\0' ? STEP_MATCHED : STEP_FAILED;
}

int WildcardMatch(const char *pattern, const char *text)
{
    if (pattern[0] == '\0')
        return text[0] == '\0';

    MatchState m = {pattern, text, 0, 0, 0, 0};
    MatchStep step = STEP_MAIN;
    for (;;) {
        switch (step) {
        case STEP_MAIN:
            step = StepMain(&m);
            break;
        case STEP_STAR:
            step = StepStar(&m);
            break;
        case STEP_ADVANCE:
            step = StepAdvance(&m);
            break;
        case STEP_MATCHED:
            return 1;
        case STEP_FAILED:
            return 0;
        }
    }
}
