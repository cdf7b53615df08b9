#include "records/Libpq.h"

#include <dlfcn.h>

#include <type_traits>

namespace quill::records {

const Libpq* LoadLibpq(std::string* error) {
    struct Loaded {
        Libpq calls{};
        std::string error;
        bool ok = false;
    };
    static const Loaded loaded = [] {
        Loaded l;
        void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* why = ::dlerror();
            l.error = std::string("the PostgreSQL client library cannot be loaded (") +
                      (why ? why : "libpq.so.5") + "; Debian package libpq5)";
            return l;
        }
        bool all = true;
        const auto take = [&](auto& slot, const char* name) {
            void* symbol = ::dlsym(lib, name);
            all = all && symbol != nullptr;
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        };
        Libpq& c = l.calls;
        take(c.connectdbParams, "PQconnectdbParams");
        take(c.status, "PQstatus");
        take(c.errorMessage, "PQerrorMessage");
        take(c.finish, "PQfinish");
        take(c.setNoticeProcessor, "PQsetNoticeProcessor");
        take(c.exec, "PQexec");
        take(c.execParams, "PQexecParams");
        take(c.resultStatus, "PQresultStatus");
        take(c.clear, "PQclear");
        take(c.ntuples, "PQntuples");
        take(c.nfields, "PQnfields");
        take(c.getvalue, "PQgetvalue");
        take(c.getisnull, "PQgetisnull");
        take(c.getlength, "PQgetlength");
        l.ok = all;
        if (!all) {
            l.error = "the PostgreSQL client library libpq.so.5 lacks a call this program needs";
        }
        return l;
    }();
    if (!loaded.ok) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.calls;
}

} // namespace quill::records
