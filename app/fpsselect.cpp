#include "app/fpsselect.h"

#include "app/keys.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/platform.h"
#include "screens/screens.h"

std::vector<int32_t> buildratelist() {
    std::vector<int32_t> rates;
    for (int32_t i = 1; i * i <= 48000; ++i) {
        if (48000 % i == 0) rates.push_back(i);
    }
    for (size_t k = rates.size(); k-- > 0;) rates.push_back(48000 / rates[k]);
    return rates;
}

bool fpsselectkeys(const std::vector<int32_t>& rates, int& index) {
    if (autorepeat(slotrateless, keyheld(key_down))) {
        if (index > 0) --index;
    }
    if (autorepeat(slotratemore, keyheld(key_up))) {
        if (index < static_cast<int>(rates.size()) - 1) ++index;
    }
    // Enter accepts when it goes down in this stage; the latch keeps one
    // that was already down as the stage began from counting.
    const bool enter = keyheld(key_return);
    const bool accept = enter && keys[slotstart] == 0;
    keys[slotstart] = enter ? 1 : 0;
    return accept;
}

int initialrateindex(const std::vector<int32_t>& rates) {
    int index = 0;
    while (index + 1 < static_cast<int>(rates.size()) && rates[index + 1] <= 60) ++index;
    return index;
}

bool fpsselectframe(const std::vector<int32_t>& rates, int& index) {
    if (windowforeground() && fpsselectkeys(rates, index)) return true;
    pumpmessage();
    fpsselectrender(rates[index]);
    presentframe();
    framesleep();
    return false;
}

void fpsselectstage() {
    std::vector<int32_t> rates = buildratelist();
    int index = initialrateindex(rates);
    // An Enter held as the window opens (the one that started the player
    // from a terminal, say) is no choice: the user has seen nothing yet.
    keys[slotstart] = keyheld(key_return) ? 1 : 0;
    while (!fpsselectframe(rates, index)) {
    }
    acceptframerate(rates[index]);
}
