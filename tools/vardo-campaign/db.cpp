/*
 * Keeps the runs of a campaign in an SQLite file, so that an interrupted campaign can go on later,
 * and writes them out as CSV. Opening takes an exclusive lock on the file, then connects and
 * checks the tables; both are held for the life of the object. bind() ties a new file to one plan
 * and shard and refuses others afterwards, done() tells which run ids are already stored, and
 * insert() adds finished ones. Measurements that do not exist are negative in memory, NULL in the
 * tables and empty in the CSV. Failed writes are thrown as runtime_error.
 */
#include "tools/vardo-campaign/db.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace vardo::campaign {

namespace fs = std::filesystem;

namespace {

// Packs a list into one text column, one entry a line. An entry must not be empty or hold a
// newline itself, or split() cannot give the same list back.
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "\n") + s;
    return out;
}

// The inverse of join(): "a\nb" gives two entries. Null and empty text give an empty list, not a
// list with one empty entry, so a run without findings comes back without any.
std::vector<std::string> split(const char* text) {
    std::vector<std::string> out;
    if (!text || !*text) return out;
    std::string s(text);
    for (size_t at = 0;;) {
        size_t nl = s.find('\n', at);
        // For the last piece nl is npos; the length is then far too large and substr cuts it at
        // the end of the text.
        out.push_back(s.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// Owns a prepared statement and finalizes it on leaving the scope, also when an exception passes.
// That matters for closing: sqlite3_close refuses while statements are still open. If preparing
// fails, SQLite leaves the pointer null, so nothing is lost when the constructor throws.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(s); }
    // The pointer belongs to SQLite and holds only until the next step or the end of the
    // statement, so callers copy the text at once. It is null for an SQL NULL.
    const char* text(int i) { return reinterpret_cast<const char*>(sqlite3_column_text(s, i)); }
};

// Run on every opening; IF NOT EXISTS leaves existing tables and their rows alone. The columns
// without NOT NULL, such as fell_at and boot_s, are those where a run may have no value.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS runs(
  id INTEGER PRIMARY KEY, point INTEGER NOT NULL, seed INTEGER NOT NULL,
  inputs TEXT NOT NULL, command TEXT NOT NULL,
  result TEXT NOT NULL, exit_status INTEGER NOT NULL,
  upright INTEGER NOT NULL, fell_at REAL, boot_done INTEGER NOT NULL, boot_s REAL,
  resets INTEGER NOT NULL, pitch_std REAL, pitch_max REAL, max_wheel_speed REAL,
  expectation_failures TEXT NOT NULL, findings TEXT NOT NULL, wall_s REAL NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(wall_s REAL NOT NULL, runs INTEGER NOT NULL,
  jobs INTEGER NOT NULL);
)";

}  // namespace

// Goes from cheap checks to lasting effects: folder, file, lock, and only then SQLite. A mistyped
// path is thus reported before anything is created.
Db::Db(const std::string& path, bool create) : path_(path) {
    const fs::path dir = fs::absolute(path).parent_path();
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw std::runtime_error("database " + path + ": its folder " + dir.string() +
                                 " does not exist");
    if (!create && !fs::exists(path, ec))
        throw std::runtime_error("database " + path + ": no such file");
    // A second campaign on the same file would interleave and repeat runs: one at a time.
    lock_fd_ = ::open(path.c_str(), (create ? O_CREAT : 0) | O_RDWR | O_CLOEXEC, 0644);
    if (lock_fd_ < 0)
        throw std::runtime_error("database " + path +
                                 ": cannot open for writing: " + std::strerror(errno));
    // LOCK_NB makes a second campaign fail at once instead of waiting without a word for the first
    // to end. The system drops the lock when a process dies, so a crash leaves no stale one
    // behind.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        throw std::runtime_error("database " + path +
                                 " is in use by another campaign (it holds the file's lock); "
                                 "wait for it to end or use another --db");
    }
    // A constructor that throws never gets its destructor run, so the connection and the lock have
    // to be released here before the error is passed on.
    try {
        open_db(create);
    } catch (...) {
        if (db_) sqlite3_close(db_);
        ::close(lock_fd_);
        throw;
    }
}

void Db::open_db(bool) {
    const std::string& path = path_;
    // SQLite normally hands back a connection even when opening fails. The error text is read from
    // it, and the constructor's handler closes it. The create flag does no harm for an existing
    // campaign, whose file was checked before.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        throw std::runtime_error("database " + path + ": " + sqlite3_errmsg(db_));
    // Programs that do not take the campaign's lock, such as a database shell, may hold SQLite's
    // own lock for a moment; statements wait up to five seconds for it before they fail.
    sqlite3_busy_timeout(db_, 5000);
    char* err = nullptr;
    // Opening alone does not read the file. This is the first access to its contents, so a file
    // that is no database is noticed here.
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("database " + path + ": " + msg + " (not a campaign database?)");
    }
    // CREATE TABLE IF NOT EXISTS accepts any table named runs, whatever its columns. Looking for
    // the findings column tells a campaign's table from another program's.
    Stmt check(db_, "SELECT count(*) FROM pragma_table_info('runs') WHERE name='findings'");
    if (sqlite3_step(check.s) != SQLITE_ROW || sqlite3_column_int(check.s, 0) != 1)
        throw std::runtime_error("database " + path + " is not a campaign database");
}

// The connection goes first, so that SQLite finishes its work on the file while other campaigns
// are still locked out.
Db::~Db() {
    if (db_) sqlite3_close(db_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// For statements without parameters or results. The message is allocated by SQLite, so it is
// copied and freed before the throw.
void Db::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("database " + path_ + ": " + msg);
    }
}

// Runs f so that its writes are stored together or not at all. IMMEDIATE takes the write lock at
// the start, so a wait for another writer comes before f has done any work. SQLite does not nest
// BEGIN, so f must not call bind() on a new file or transaction() again.
void Db::transaction(const std::function<void()>& f) {
    exec("BEGIN IMMEDIATE");
    try {
        f();
    } catch (...) {
        // The result is ignored on purpose: the exception from f is the one the caller needs to
        // see.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    exec("COMMIT");
}

// Empty for a new file, which is how bind() recognises one.
std::map<std::string, std::string> Db::meta() const {
    std::map<std::string, std::string> m;
    Stmt q(db_, "SELECT key, value FROM meta");
    while (sqlite3_step(q.s) == SQLITE_ROW) m[q.text(0)] = q.text(1);
    return m;
}

// Replaces the value of a key that is already there. SQLITE_TRANSIENT makes SQLite take its own
// copy of the text, and the length -1 means up to the terminating zero.
void Db::set_meta(const std::string& key, const std::string& value) {
    Stmt q(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    sqlite3_bind_text(q.s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q.s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q.s) != SQLITE_DONE)
        throw std::runtime_error("database " + path_ + ": " + sqlite3_errmsg(db_));
}

// On a new file records which campaign it holds; on a used one only compares and writes nothing.
// The plan's text, path and run total are stored but not compared, so an edit that leaves the
// fingerprint unchanged can be resumed.
void Db::bind(const Plan& plan, const std::string& shard, int64_t total) {
    const auto m = meta();
    const std::string fp = std::to_string(plan.fingerprint());
    if (m.empty()) {
        // All the keys go in together. A half-written set would no longer be empty at the next
        // start, and the checks below pass over keys that are missing.
        exec("BEGIN");
        set_meta("plan_name", plan.name);
        set_meta("plan_fingerprint", fp);
        set_meta("plan_text", plan.text);
        set_meta("plan_path", plan.path);
        set_meta("shard", shard);
        set_meta("runs_total", std::to_string(total));
        std::string defaults;
        for (const auto& [k, v] : plan.defaults) defaults += k + "=" + fmt_num(v) + "\n";
        set_meta("defaults", defaults);
        exec("COMMIT");
        return;
    }
    // The name is compared before the fingerprint, so that a different plan and an edited version
    // of the same plan get different messages.
    if (m.count("plan_name") && m.at("plan_name") != plan.name)
        throw std::runtime_error("database " + path_ + " holds the campaign of plan '" +
                                 m.at("plan_name") + "', not '" + plan.name +
                                 "': use another --db");
    if (m.count("plan_fingerprint") && m.at("plan_fingerprint") != fp)
        throw std::runtime_error(
            "database " + path_ + " holds runs of plan '" + plan.name +
            "' as it was before it was edited (its runs differ now): resuming would mix two "
            "plans; use another --db, or delete this one to start again");
    if (m.count("shard") && m.at("shard") != shard)
        throw std::runtime_error("database " + path_ + " holds shard " + m.at("shard") + ", not " +
                                 shard);
}

// The ids already stored, for a resumed campaign to leave out.
std::set<int64_t> Db::done() const {
    std::set<int64_t> s;
    Stmt q(db_, "SELECT id FROM runs");
    while (sqlite3_step(q.s) == SQLITE_ROW) s.insert(sqlite3_column_int64(q.s, 0));
    return s;
}

// A plain INSERT: the id is the primary key, so storing the same run twice throws instead of
// overwriting the first result.
void Db::insert(const Row& r) {
    Stmt q(db_,
           "INSERT INTO runs(id, point, seed, inputs, command, result, exit_status, upright, "
           "fell_at, boot_done, boot_s, resets, pitch_std, pitch_max, max_wheel_speed, "
           "expectation_failures, findings, wall_s) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    const Outcome& o = r.o;
    // Writes a negative value as NULL, so that a fall time of -1 for a run that never fell does
    // not enter averages or minimums taken in SQL.
    auto real = [&](int i, double v) {
        if (v < 0)
            sqlite3_bind_null(q.s, i);
        else
            sqlite3_bind_double(q.s, i, v);
    };
    const std::string ef = join(o.expectation_failures), fi = join(o.findings);
    sqlite3_bind_int64(q.s, 1, r.id);
    sqlite3_bind_int64(q.s, 2, r.point);
    // SQLite integers are signed 64-bit. Seeds from 2^63 up are stored as negative numbers with
    // the same bits, and rows() casts them back: 2^64 - 1 is stored as -1.
    sqlite3_bind_int64(q.s, 3, static_cast<int64_t>(r.seed));
    sqlite3_bind_text(q.s, 4, r.inputs.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q.s, 5, r.command.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q.s, 6, o.result.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(q.s, 7, o.exit_status);
    sqlite3_bind_int(q.s, 8, o.upright);
    real(9, o.fell_at);
    sqlite3_bind_int(q.s, 10, o.boot_done);
    real(11, o.boot_s);
    sqlite3_bind_int(q.s, 12, o.resets);
    real(13, o.pitch_std);
    real(14, o.pitch_max);
    sqlite3_bind_double(q.s, 15, o.max_wheel_speed);
    sqlite3_bind_text(q.s, 16, ef.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q.s, 17, fi.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(q.s, 18, o.wall_s);
    if (sqlite3_step(q.s) != SQLITE_DONE)
        throw std::runtime_error("database " + path_ + ": run " + std::to_string(r.id) +
                                 " not written: " + sqlite3_errmsg(db_));
}

// Sorted by id, so the result does not depend on the order in which runs were stored. ifnull turns
// NULL back into the -1 that insert() took as "no value".
std::vector<Row> Db::rows() const {
    std::vector<Row> out;
    Stmt q(db_,
           "SELECT id, point, seed, inputs, command, result, exit_status, upright, "
           "ifnull(fell_at,-1), boot_done, ifnull(boot_s,-1), resets, ifnull(pitch_std,-1), "
           "ifnull(pitch_max,-1), max_wheel_speed, expectation_failures, findings, wall_s FROM "
           "runs ORDER BY id");
    while (sqlite3_step(q.s) == SQLITE_ROW) {
        Row r;
        // Result columns count from 0 while the parameters in insert() count from 1: fell_at is 8
        // here and 9 there. A new column has to be placed in both lists and both sets of numbers.
        r.id = sqlite3_column_int64(q.s, 0);
        r.point = sqlite3_column_int64(q.s, 1);
        r.seed = static_cast<uint64_t>(sqlite3_column_int64(q.s, 2));
        r.inputs = q.text(3);
        r.command = q.text(4);
        Outcome& o = r.o;
        o.result = q.text(5);
        o.exit_status = sqlite3_column_int(q.s, 6);
        o.upright = sqlite3_column_int(q.s, 7);
        o.fell_at = sqlite3_column_double(q.s, 8);
        o.boot_done = sqlite3_column_int(q.s, 9);
        o.boot_s = sqlite3_column_double(q.s, 10);
        o.resets = sqlite3_column_int(q.s, 11);
        o.pitch_std = sqlite3_column_double(q.s, 12);
        o.pitch_max = sqlite3_column_double(q.s, 13);
        o.max_wheel_speed = sqlite3_column_double(q.s, 14);
        o.expectation_failures = split(q.text(15));
        o.findings = split(q.text(16));
        o.wall_s = sqlite3_column_double(q.s, 17);
        out.push_back(std::move(r));
    }
    return out;
}

// Adds one row per call instead of updating a total, so that the times of a campaign resumed
// several times add up in sessions().
void Db::add_session(double wall_s, int64_t runs, int jobs) {
    Stmt q(db_, "INSERT INTO sessions(wall_s, runs, jobs) VALUES(?,?,?)");
    sqlite3_bind_double(q.s, 1, wall_s);
    sqlite3_bind_int64(q.s, 2, runs);
    sqlite3_bind_int(q.s, 3, jobs);
    if (sqlite3_step(q.s) != SQLITE_DONE)
        throw std::runtime_error("database " + path_ + ": " + sqlite3_errmsg(db_));
}

// Totals of time and runs over all the sessions, but the largest number of jobs, since a sum of
// those would mean nothing. An aggregate without GROUP BY gives one row even for an empty table,
// and ifnull makes its values 0.
void Db::sessions(double* wall_s, int64_t* runs, int* jobs) const {
    Stmt q(db_,
           "SELECT ifnull(sum(wall_s),0), ifnull(sum(runs),0), ifnull(max(jobs),0) FROM sessions");
    sqlite3_step(q.s);
    *wall_s = sqlite3_column_double(q.s, 0);
    *runs = sqlite3_column_int64(q.s, 1);
    *jobs = sqlite3_column_int(q.s, 2);
}

// One "name=value" a line, in the order of the run's inputs; export_csv() turns the line breaks
// into blanks.
std::string inputs_text(const Run& r) {
    std::string out;
    for (const auto& [k, v] : r.inputs) out += (out.empty() ? "" : "\n") + k + "=" + v.str();
    return out;
}

// The command for repeating a run by hand. Each argument is quoted for the shell, and --quiet is
// left out so that the repeated run shows its output.
std::string command_line(const std::string& sim, const Run& r) {
    std::string out = shell_quote(sim);
    for (const auto& a : r.args)
        if (a != "--quiet") out += " " + shell_quote(a);
    return out;
}

void export_csv(const Db& db, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // Encloses a field in quotes and doubles those inside, as CSV readers expect: a "b" becomes "a
    // ""b""". Commas in the field then do not split it.
    auto q = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    };
    // A missing measurement becomes an empty field, so that -1 is not taken for a value.
    auto num = [](double v) { return v < 0 ? std::string() : fmt_num(v); };
    std::fprintf(f,
                 "id,point,seed,inputs,result,exit_status,upright,fell_at,boot_done,boot_s,"
                 "resets,pitch_std,pitch_max,max_wheel_speed,expectation_failures,findings,"
                 "wall_s,command\n");
    for (const auto& r : db.rows()) {
        std::string in = r.inputs;
        for (char& c : in)
            if (c == '\n') c = ' ';
        const Outcome& o = r.o;
        std::string ef, fi;
        for (const auto& s : o.expectation_failures) ef += (ef.empty() ? "" : "; ") + s;
        for (const auto& s : o.findings) fi += (fi.empty() ? "" : "; ") + s;
        // The seed is printed unsigned, so a large one appears here as the campaign used it and
        // not as the negative number in the table.
        std::fprintf(f, "%lld,%lld,%llu,%s,%s,%d,%d,%s,%d,%s,%d,%s,%s,%s,%s,%s,%s,%s\n",
                     static_cast<long long>(r.id), static_cast<long long>(r.point),
                     static_cast<unsigned long long>(r.seed), q(in).c_str(), o.result.c_str(),
                     o.exit_status, o.upright, num(o.fell_at).c_str(), o.boot_done,
                     num(o.boot_s).c_str(), o.resets, num(o.pitch_std).c_str(),
                     num(o.pitch_max).c_str(), fmt_num(o.max_wheel_speed).c_str(), q(ef).c_str(),
                     q(fi).c_str(), fmt_num(o.wall_s).c_str(), q(r.command).c_str());
    }
    // Has to be asked before fclose, after which f may no longer be used. errno is saved as well,
    // because fclose can change it.
    const bool bad = std::ferror(f) != 0;
    const int err = errno;
    // Output is buffered, so a full disk may show only when closing writes the rest; that is why
    // the result of fclose counts as a write error too.
    if (std::fclose(f) != 0 || bad)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(bad ? err : errno));
}

}  // namespace vardo::campaign
