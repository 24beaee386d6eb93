// End-to-end encryption core: keys, encrypted formats, replay windows and the peer table.
//
// Threading: MasterKey values are immutable and may be shared across threads (MasterKeyRef).
// Everything else (OwnKey, Encryption, DecryptionKey, Decryption) is plain state without
// locks of its own: the room's cipher state owns one Encryption and one Decryption and runs
// every operation under its lock. Nothing here blocks, performs I/O or logs, except
// MasterKey::generate, which costs 600,000 HMAC-SHA-256 iterations and must run before that
// lock is taken.
#pragma once

#include "crypto/aes_gcm.hpp"
#include "crypto/anti_replay.hpp"
#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "crypto/rpc.hpp"
#include "crypto/utils.hpp"
