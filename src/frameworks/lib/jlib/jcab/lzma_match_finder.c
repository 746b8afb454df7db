// The SDK's match finder. Its own table of functions is made with casts, and a call through those is undefined in C;
// this one has the right types. It serves the one mode that lzma.cpp selects: a binary tree over four hash bytes.
#define MatchFinder_CreateVTable MatchFinder_CreateCastVTable
#include <LzFind.c>
#undef MatchFinder_CreateVTable

static void init(void* finder) {
    MatchFinder_Init(finder);
}

static Byte index_byte(void* finder, Int32 index) {
    return MatchFinder_GetIndexByte(finder, index);
}

static UInt32 available_bytes(void* finder) {
    return MatchFinder_GetNumAvailableBytes(finder);
}

static const Byte* position(void* finder) {
    return MatchFinder_GetPointerToCurrentPos(finder);
}

static UInt32 matches(void* finder, UInt32* distances) {
    return Bt4_MatchFinder_GetMatches(finder, distances);
}

static void skip(void* finder, UInt32 count) {
    Bt4_MatchFinder_Skip(finder, count);
}

void MatchFinder_CreateVTable(CMatchFinder* finder, IMatchFinder* table) {
    (void)finder;
    *table = (IMatchFinder){init, index_byte, available_bytes, position, matches, skip};
}
