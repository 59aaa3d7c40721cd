#include "PelorinCatalog/Catalog/KeywordTokenizer.h"

#include "PelorinCore/Records/KeywordSearch.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <sqlite3.h>

#include <new>
#include <string_view>

namespace pelorin {

namespace {

// SQLite asks for an instance per table; ours has no state, so every table
// shares one address.
char sharedInstance;

int createTokenizer(void*, const char**, int argumentCount, Fts5Tokenizer** out) {
    if (argumentCount != 0) return SQLITE_ERROR;
    *out = reinterpret_cast<Fts5Tokenizer*>(&sharedInstance);
    return SQLITE_OK;
}

void deleteTokenizer(Fts5Tokenizer*) {}

// Indexed text and query terms take the same path: a query term is already a
// token, and the rule gives it back unchanged. Every token reports the whole
// text as its place, as nothing here highlights matches. No exception may
// cross into SQLite.
int tokenize(Fts5Tokenizer*, void* context, int, const char* text, int length,
             int (*emit)(void*, int, const char*, int, int, int)) {
    try {
        const std::string_view input = length > 0 ? std::string_view(text, static_cast<size_t>(length)) : "";
        for (const auto& token : KeywordSearch::tokens(input)) {
            const int rc = emit(context, 0, token.data(), static_cast<int>(token.size()), 0, length);
            if (rc != SQLITE_OK) return rc;
        }
        return SQLITE_OK;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (...) {
        return SQLITE_ERROR;
    }
}

fts5_api* fullTextModule(SQLiteDatabase& db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        rc = sqlite3_step(statement);
        rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_OK) db.throwLastError(rc);
    if (!api) throw SQLiteError(SQLITE_ERROR, "SQLite was built without its full-text module");
    return api;
}

} // namespace

void installKeywordTokenizer(SQLiteDatabase& db) {
    fts5_api* api = fullTextModule(db);
    fts5_tokenizer tokenizer{createTokenizer, deleteTokenizer, tokenize};
    const int rc = api->xCreateTokenizer(api, kKeywordTokenizerName, nullptr, &tokenizer, nullptr);
    if (rc != SQLITE_OK) throw SQLiteError(rc, "Cannot install the keyword tokenizer");
}

} // namespace pelorin
