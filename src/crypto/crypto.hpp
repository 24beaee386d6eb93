// End-to-end encryption core: keys, encrypted formats, replay windows and the peer table.
#pragma once

#include "crypto/aes_gcm.hpp"
#include "crypto/anti_replay.hpp"
#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/error.hpp"
#include "crypto/keys.hpp"
#include "crypto/rpc.hpp"
#include "crypto/utils.hpp"
