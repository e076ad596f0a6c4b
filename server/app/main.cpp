#include "app/logger.h"

int main() {
    tavrosen::Logger::init();
    return 0;
}
