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

// The steps of the matcher.
enum MatchStep {
    STEP_MAIN,     // look at the pattern character
    STEP_STAR,     // a star (or a back-step onto the run after one)
    STEP_ADVANCE   // one pattern character matched one text character
};

} // namespace

int WildcardMatch(const char *pattern, const char *text)
{
    size_t p = 0;        // pattern position
    size_t t = 0;        // text position
    int bAfterStar = 0;  // a star has been seen and the text has not ended
    size_t k = 0;        // pattern characters matched since the last star

    if (pattern[0] == '\0')
        return text[0] == '\0';

    MatchStep step = STEP_MAIN;
    for (;;) {
        switch (step) {
        case STEP_MAIN:
            if (pattern[p] == '*') {
                step = STEP_STAR;
                break;
            }
            if (pattern[p] == '?') {
                if (text[t] == '\0')
                    return 0;
                step = STEP_ADVANCE;
                break;
            }
            // A literal, or the pattern's end while a star is open.
            if (pattern[p] == '\\' && (pattern[p + 1] == '*' || pattern[p + 1] == '?'))
                p++;
            if (pattern[p] == text[t]) {
                step = STEP_ADVANCE;
                break;
            }
            if (k == 0)
                return 0;
            // k counts only steps taken since the star, so p stays at or
            // after the first character behind it.
            p -= k;
            step = STEP_STAR;
            break;

        case STEP_STAR:
            while (pattern[p] == '*')
                p++;
            if (pattern[p] == '\0')
                return 1;
            bAfterStar = 1;
            k = 0;
            if (text[t] == '\0')
                return 0;
            if (text[t] != pattern[p]) {
                for (;;) {
                    if (pattern[p] == '?') {
                        p++;
                        while (pattern[p] == '*')
                            p++;
                    }
                    t++;
                    if (text[t] == '\0')
                        return pattern[p] == '\0';
                    if (text[t] == pattern[p])
                        break;
                }
            }
            step = STEP_ADVANCE;
            break;

        case STEP_ADVANCE:
            if (pattern[p] != '\0')
                p++;
            if (text[t] == '\0')
                bAfterStar = 0;
            else
                t++;
            if (bAfterStar)
                k++;
            if (pattern[p] != '\0' || bAfterStar) {
                step = STEP_MAIN;
                break;
            }
            return text[t] == '\0';
        }
    }
}
