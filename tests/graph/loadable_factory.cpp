// A factory in a library file. It counts its commands in the factory's data word.
#include "jmedia/module.h"

extern "C" int media_factory_entry(jme::media_factory& factory, const jme::ctx_event&) {
    ++factory.data;
    return 0;
}
