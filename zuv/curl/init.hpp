// The one initialisation of libcurl in the program.
#pragma once

namespace zuv::curl {

// Initialises libcurl for the whole program, once, with an allocator that
// wipes every block before giving it back (its whole usable size): libcurl's
// header lines and its request and answer buffers hold credentials, tokens
// and what they fetch. libcurl takes an allocator only on its first
// initialisation, so every part of the program that uses libcurl calls this
// before its first libcurl call; later calls answer as the first did. False
// when libcurl cannot be initialised. Safe to call from any thread.
bool init();

}  // namespace zuv::curl
