// Taking secrets and user names out of texts that outlive the moment: the event log,
// error reports, texts handed to other programs. One scrubber for all of them, so that a
// key shape learnt once is kept out of every one. The caller says what stands in for a
// removed part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::scrub {

// Every key-shaped run becomes `mask`. The shapes, each with a case-sensitive prefix that
// never starts inside a word (no ASCII letter or digit right before it):
//  - "sk-" followed by a lower-case word, a hyphen and more, or by 10 or more letters,
//    digits, "_" or "-" (secret keys of AI services);
//  - "hf_", "ghp_", "gho_", "ghu_", "ghs_" or "ghr_" followed by 20 or more letters or
//    digits (model hub and GitHub tokens);
//  - "xoxa-", "xoxb-", "xoxp-", "xoxr-" or "xoxs-" followed by 10 or more letters, digits
//    or "-" (chat workspace tokens);
//  - "eyJ" followed by 20 or more letters, digits, "_" or "-", or by fewer and two
//    ".part"s, with the ".part"s that follow it (a JSON Web Token);
//  - "AKIA" followed by 16 capitals or digits (a cloud access key id; exactly 16 go);
//  - the credential after "Bearer " (10 or more token characters) or "Token " (16 or
//    more); the word stays;
//  - the value of a query parameter "api_key", "apikey", "access_token", "token" or "key"
//    (either case) after "?" or "&"; the name and "=" stay.
std::string keys(std::string_view text, std::string_view mask);

// Every occurrence of `secret` becomes `mask`. A secret shorter than 8 bytes is left
// alone: it would match ordinary words.
std::string exact(std::string_view text, std::string_view secret, std::string_view mask);

// The user's name in folder paths becomes `mask`: the component after "X:\Users\" (either
// case of "Users") up to the next backslash, and the one after "/home/" up to the next
// slash. Each of `folders` (the user's home and user folder wherever they are) and "/root"
// are replaced whole where they stand as a whole path or the start of one.
std::string user_paths(std::string_view text, const std::vector<std::string>& folders, std::string_view mask);

}  // namespace kivo::scrub
