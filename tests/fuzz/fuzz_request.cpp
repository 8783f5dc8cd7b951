// The worker's request handling on arbitrary bytes: the type comes from the
// first three bytes exactly, map answers the tallies of the payload's words
// and reduce the counts of its entries.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reference.h"
#include "tallyman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view request(reinterpret_cast<const char *>(data), size);
    TYPE type = get_request_type(request);
    std::string_view tag = request.substr(0, TAG_LENGTH);
    TYPE expected = tag == "map" ? MAP : tag == "red" ? RED : tag == "rip" ? RIP : UNSUPPORTED;
    ref::check(type == expected, "the type is read from the first three bytes", request);
    if (type != MAP && type != RED) return 0;

    std::string_view payload = request.substr(TAG_LENGTH);
    char *reply = nullptr;
    if (type == MAP) {
        // The caller's list, here holding the payload's own entries: map
        // releases every record (libFuzzer's leak check catches one left
        // behind), leaves both handles null and answers from the payload.
        dyad *head = nullptr;
        dyad *tail = nullptr;
        ref::check(extract_dyads(payload, &head, &tail, false) == 0 && head != nullptr, "the list is made",
                   request);
        reply = tallyman::map(payload, &head, &tail);
        ref::check(head == nullptr && tail == nullptr, "map releases its list", request);
    } else {
        reply = tallyman::reduce(payload);
    }
    ref::check(reply != nullptr, "a request is answered", request);
    std::string got = reply;
    std::free(reply);
    std::string want = type == MAP ? ref::tallies(payload) : ref::counts(payload);
    ref::check(got == want, type == MAP ? "map answers the tallies" : "reduce answers the counts", request);

    // A map answer fed back as a reduce request counts each word once more.
    if (type == MAP && !got.empty()) {
        char *counted = tallyman::reduce(got);
        ref::check(counted != nullptr && std::string(counted) == ref::counts(got), "tallies reduce to counts",
                   request);
        std::free(counted);
    }
    return 0;
}
