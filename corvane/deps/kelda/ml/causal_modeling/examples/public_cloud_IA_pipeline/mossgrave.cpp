// Incident search-and-rank runner. As a library it offers the ten functions
// that read Task files, pick incident rows, and score dropped alerts by how
// much the incidents near the windows found resemble the task's incident
// (stemmed description words and host-name tokens, sentence BLEU over
// unigrams, weighted by one minus each window's embedding distance). As the
// main program it runs the incident command: options, set-up, the Incident
// table from the spreadsheet, then one search per task and one Result file
// per task. The module-level names are looked up at each call, as a Python
// module's would be, so the command's steps hand values to each other
// through them.
#include <pyext.h>
#include <pybind11/numpy.h>


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;

namespace {

// Our compiled MMD implementation, built by the search engine's package.
const char* const kMmdImplementation = "corvane._mmd";

// The seconds subtracted from every converted outage time.
const int kOutageTimeShift = 18000;

// Each dropped alert is scored on at most this many of its windows.
const size_t kMaxWindowsScored = 10;

// The seconds from 0001-01-01 to 10000-01-01, all the dates there are: the
// longest alert window the search engine takes (87649416 hours).
const double kSecondsOfAllDates = 315537897600.0;

// ---- small interpreter idioms ------------------------------------------------

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object absolute(py::handle value) { return checked(PyNumber_Absolute(value.ptr())); }

// `value == True`: the verbose flags are compared, not tested for truth.
bool is_true(py::handle value) { return py::reinterpret_borrow<py::object>(value).equal(py::bool_(true)); }

py::str text_of(const char* text) { return py::str(text); }
py::str text_of(const std::string& text) { return py::str(text); }
py::str text_of(py::handle value) { return py::str(py::reinterpret_borrow<py::object>(value)); }

// The texts of `parts` (str() of the objects) joined, as a message is built
// with `+` and `%s`; the parts stay Python text, so any file name prints.
template <class... Parts>
py::str concat(const Parts&... parts) {
    py::list pieces;
    (pieces.append(text_of(parts)), ...);
    return py::str("").attr("join")(pieces);
}

// A cell the spreadsheet reader left empty: None, NaN or NaT.
bool is_missing(py::handle value, py::handle not_a_time) {
    if (value.is_none() || value.is(not_a_time)) return true;
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
}

// `with open(path, "r" or "rb") as f: body(f)`, the bytes read whole by the
// helper layer's reader first: a FIFO or device swapped in after the set-up
// looked at the path is refused (`what` naming it), never waited on.
void with_read_file(py::handle path, const char* what, bool text, const std::function<void(py::handle file)>& body) {
    py::object io = py::module_::import("io");
    py::object file = io.attr("BytesIO")(pyext::read_file(path, what));
    if (text) file = io.attr("TextIOWrapper")(file);  // as open(path, "r") decodes
    pyext::with_context(file, body);
}

// The incident spreadsheet's bytes, as a file for pandas (-incfn).
py::object spreadsheet(py::handle path) {
    return py::module_::import("io").attr("BytesIO")(pyext::read_file(path, "-incfn"));
}

// ---- datacenter codes and host-name tokens ----------------------------------------

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Byte offset of the leftmost run of three ASCII letters and two ASCII digits
// in UTF-8 text, or npos. Bytes of other characters are never ASCII, so a
// match found in the bytes is a match in the characters.
size_t find_datacenter_code(const std::string& utf8) {
    for (size_t i = 0; i + 5 <= utf8.size(); ++i)
        if (ascii_letter(utf8[i]) && ascii_letter(utf8[i + 1]) && ascii_letter(utf8[i + 2]) &&
            ascii_digit(utf8[i + 3]) && ascii_digit(utf8[i + 4]))
            return i;
    return std::string::npos;
}

std::string utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

py::list dotted_parts(py::handle hostname) { return hostname.attr("split")(".").cast<py::list>(); }

// ---- the similarity functions --------------------------------------------------------

void show(const Arguments& a, py::handle value) { a.global("print")(value); }

// The stemmed alphabetic words of a description, in text order.
py::list stemmed_words(py::handle tokenizer, py::handle stemmer, py::handle description) {
    py::list tokens;
    for (py::handle word : tokenizer(description)) {
        if (!pyext::truthy(word.attr("isalpha")())) continue;
        tokens.append(stemmer.attr("stem")(word.attr("lower")()));
    }
    return tokens;
}

// A BLEU call's Porter stemmer, made when a description needs stemming.
class CallStemmer {
public:
    explicit CallStemmer(const Arguments& a) : a_(a) {}
    py::handle get() {
        if (!stemmer_) stemmer_ = a_.global("PorterStemmer")();
        return stemmer_;
    }

private:
    const Arguments& a_;
    py::object stemmer_;
};

// Each incident's stemmed description words, worked out once: the scoring
// rates the same incidents again for every window of every dropped alert,
// and tokenizing and stemming were most of its time. An entry serves only
// the same text at the same position, made by the tokenizer and stemmer the
// module names now, so replacing either takes effect at the next call.
class DescriptionTokens {
public:
    py::list of(const Arguments& a, py::handle list_description, py::handle position, CallStemmer& stemmer) {
        py::object description = list_description[position];
        py::object tokenizer = a.global("nltk").attr("word_tokenize");
        Py_ssize_t key = cache_key(position, description);
        if (key < 0) return stemmed_words(tokenizer, stemmer.get(), description);
        py::object stemmer_class = a.global("PorterStemmer");
        py::object stem = pyext::attribute_or_null(stemmer_class, "stem");
        if (!tokenizer.is(tokenizer_) || !stemmer_class.is(stemmer_class_) || !stem.is(stem_)) {
            entries_.clear();
            tokenizer_ = tokenizer;
            stemmer_class_ = stemmer_class;
            stem_ = stem;
            ++generation_;
        }
        auto found = entries_.find(key);
        if (found != entries_.end() && found->second.text.equal(description))
            return pyext::new_list(found->second.tokens);
        size_t generation = generation_;
        py::list tokens = stemmed_words(tokenizer, stemmer.get(), description);
        // Another thread may have replaced the tokenizer or stemmer meanwhile.
        if (generation == generation_) entries_[key] = Entry{description, pyext::new_list(tokens)};
        return tokens;
    }

private:
    struct Entry {
        py::object text;
        py::list tokens;
    };

    // Only plain texts at plain non-negative positions are kept.
    static Py_ssize_t cache_key(py::handle position, py::handle description) {
        if (!PyLong_CheckExact(position.ptr()) || !PyUnicode_CheckExact(description.ptr())) return -1;
        Py_ssize_t key = PyLong_AsSsize_t(position.ptr());
        if (key == -1 && PyErr_Occurred()) PyErr_Clear();
        return key;
    }

    py::object tokenizer_, stemmer_class_, stem_;
    size_t generation_ = 0;
    std::unordered_map<Py_ssize_t, Entry> entries_;
};

// Made when the module loads and kept to the end of the process (never
// destroyed: that would run after the interpreter ends).
DescriptionTokens* description_tokens = nullptr;

py::object unigram_bleu(const Arguments& a, py::handle references, py::handle hypothesis) {
    return a.global("sentence_bleu")(references, hypothesis, py::arg("weights") = py::make_tuple(1, 0, 0, 0));
}

py::object listify_hostname(Arguments& a) {
    py::list tokens;
    for (py::handle hostname : a[1][a[0]]) {
        for (py::handle part : dotted_parts(hostname)) {
            std::string text = utf8_of(part);
            size_t at = find_datacenter_code(text);
            if (at != std::string::npos) {
                tokens.append(py::str(text.substr(at, 3)));
                tokens.append(py::str(text.substr(at + 3, 2)));
            }
            if (PyUnicode_GetLength(part.ptr()) == 4) {
                py::str p = py::reinterpret_borrow<py::str>(part);
                tokens.append(p[pyext::slice_between(py::none(), py::int_(2))]);
                tokens.append(p[pyext::slice_from(py::int_(2))]);
            }
        }
    }
    return std::move(tokens);
}

py::object incident_descandhostnames_pairwise_bleu(Arguments& a) {
    py::handle index1_list = a[0], index2 = a[1], list_description = a[2], hostnames_list = a[3], verbose = a[4];
    CallStemmer stemmer(a);
    auto tokens_of = [&](py::handle position) {
        py::object hostname_tokens = a.global("listify_hostname")(position, hostnames_list);
        return description_tokens->of(a, list_description, position, stemmer) + hostname_tokens;
    };
    py::list references;
    for (py::handle position : index1_list) references.append(tokens_of(position));
    py::object hypothesis = tokens_of(index2);
    if (is_true(verbose)) {
        show(a, references);
        show(a, hypothesis);
    }
    if (py::len(references) == 0) return py::int_(0);
    return unigram_bleu(a, references, hypothesis);
}

py::object incident_desconly_pairwise_bleu(Arguments& a) {
    py::handle index1_list = a[0], index2 = a[1], list_description = a[2];
    CallStemmer stemmer(a);
    py::list references;
    for (py::handle position : index1_list)
        references.append(description_tokens->of(a, list_description, position, stemmer));
    py::list hypothesis = description_tokens->of(a, list_description, index2, stemmer);
    // Without references there is no last one to show and nothing to be
    // similar to: an empty list is shown and the score is 0, as the
    // description-and-host-name rating gives.
    bool no_references = py::len(references) == 0;
    show(a, no_references ? py::list() : py::list(references[py::int_(-1)]));
    show(a, hypothesis);
    if (no_references) return py::int_(0);
    return unigram_bleu(a, references, hypothesis);
}

py::object distance_hostnames(Arguments& a) {
    py::object listify = a.global("listify_hostname");
    py::object tokens1 = listify(a[0], a[2]), tokens2 = listify(a[1], a[2]);
    show(a, tokens1);
    show(a, tokens2);
    py::set set1(tokens1), set2(tokens2);
    size_t common = 0;
    for (py::handle token : set1) common += set2.contains(token) ? 1 : 0;
    size_t either = py::len(set1) + py::len(set2) - common;
    // Two incidents without host-name tokens share nothing to compare: 0.0,
    // not a division by zero.
    if (either == 0) return py::float_(0.0);
    return py::float_(static_cast<double>(common) / static_cast<double>(either));
}

py::object obtain_datacenter(Arguments& a) {
    py::list hostnames_column = pyext::new_list(a[1][py::str("hostnames")]);
    py::object hostnames = hostnames_column[a[0]];
    show(a, hostnames);
    py::list last_parts;
    for (py::handle hostname : hostnames) {
        py::list parts = dotted_parts(hostname);
        if (py::len(parts) < 2) continue;
        py::object last = parts[py::int_(-1)];
        if (!pyext::contains(last_parts, last)) last_parts.append(last);
    }
    py::list codes;
    for (py::handle part : last_parts) {
        std::string text = utf8_of(part);
        size_t at = find_datacenter_code(text);
        if (at != std::string::npos) codes.append(py::str(text.substr(at, 5)));
    }
    if (is_true(a[2])) show(a, codes);
    return std::move(codes);
}

// ---- incident rows and dropped-alert scoring ---------------------------------------------

py::object sub_select(Arguments& a) {
    py::list positions;
    py::ssize_t position = 0;
    for (py::handle value : pyext::new_list(a[1])) {
        if (text_of(value).not_equal(a.get(0))) positions.append(py::int_(position));
        ++position;
    }
    return std::move(positions);
}

// time.mktime of a naive datetime64[ns] value's calendar fields (its
// fraction of a second dropped), read as local time with the daylight-saving
// flag -1; a null object for NaT.
py::object local_seconds(int64_t nanoseconds) {
    if (nanoseconds == std::numeric_limits<int64_t>::min()) return py::object();
    int64_t seconds = nanoseconds / 1000000000;
    if (nanoseconds % 1000000000 < 0) --seconds;
    time_t utc = static_cast<time_t>(seconds);
    struct tm fields;
    if (gmtime_r(&utc, &fields) == nullptr) pyext::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    fields.tm_isdst = -1;
    fields.tm_wday = -1;  // mktime sets it on success, as the interpreter checks
    time_t local = mktime(&fields);
    if (local == static_cast<time_t>(-1) && fields.tm_wday == -1)
        pyext::raise(PyExc_OverflowError, "mktime argument out of range");
    return py::float_(static_cast<double>(local));
}

// The outage starts as time.mktime(value.timetuple()), a null object for a
// missing one. A naive datetime64 column is read from its raw values, which
// spares a timestamp object per value at every window.
std::vector<py::object> local_seconds(const Arguments& a, py::handle outage_starts) {
    std::vector<py::object> seconds;
    py::object np = a.global("np");
    py::object dtype = pyext::attribute_or_null(outage_starts, "dtype");
    if (dtype && dtype.equal(np.attr("dtype")("datetime64[ns]"))) {
        auto raw = np.attr("asarray")(outage_starts).attr("view")("int64").cast<py::array_t<int64_t>>();
        if (raw.ndim() == 1) {
            auto values = raw.unchecked<1>();
            for (py::ssize_t i = 0; i < values.shape(0); ++i) seconds.push_back(local_seconds(values(i)));
            return seconds;
        }
    }
    py::object not_a_time = a.global("pd").attr("NaT");
    py::object mktime = a.global("tm").attr("mktime");
    for (py::handle outage_start : pyext::new_list(outage_starts))
        seconds.push_back(is_missing(outage_start, not_a_time) ? py::object()
                                                                : mktime(outage_start.attr("timetuple")()));
    return seconds;
}

// The positions of the converted outage times in [interval_start, interval_end].
py::list positions_between(const std::vector<py::object>& outage_seconds, const py::object& interval_start,
                           const py::object& interval_end) {
    py::list positions;
    py::ssize_t position = 0;
    for (const py::object& seconds : outage_seconds) {
        // An incident without an outage start lies near no window.
        if (seconds) {
            py::object converted = seconds - py::int_(kOutageTimeShift);
            bool after_start = interval_start <= converted;
            bool before_end = interval_end >= converted;
            if (after_start && before_end) positions.append(py::int_(position));
        }
        ++position;
    }
    return positions;
}

// The module's own time filter, kept to the end of the process like the
// description tokens.
py::object* own_find_incident_indices = nullptr;

py::object find_incident_indices(Arguments& a) {
    return positions_between(local_seconds(a, a[0]), a.get(1), a.get(2));
}

py::object return_similarity_scores(Arguments& a) {
    py::handle index_of_interest = a[0], list_end_times = a[1], outage_starts = a[4], verbose = a[7];
    py::object interval_before = a.get(2), interval_after = a.get(3);
    py::list hostnames = pyext::new_list(a[5]), descriptions = pyext::new_list(a[6]);
    py::list scores;
    std::optional<std::vector<py::object>> outage_seconds;
    for (py::handle end_time : list_end_times) {
        py::object t = py::reinterpret_borrow<py::object>(end_time);
        py::object start = t - interval_before, end = t + interval_after;
        py::object find = a.global("find_incident_indices");
        py::object found;
        if (find.is(*own_find_incident_indices)) {
            // Our own filter converts the outage starts once for every end time.
            if (!outage_seconds) outage_seconds = local_seconds(a, outage_starts);
            found = positions_between(*outage_seconds, start, end);
        } else {
            found = find(outage_starts, start, end);
        }
        py::list nearby;
        for (py::handle position : found)
            if (!py::reinterpret_borrow<py::object>(position).equal(py::reinterpret_borrow<py::object>(index_of_interest)))
                nearby.append(position);
        py::object score = a.global("incident_descandhostnames_pairwise_bleu")(nearby, index_of_interest, descriptions,
                                                                               hostnames, verbose);
        if (is_true(verbose)) show(a, score);
        scores.append(score);
    }
    return std::move(scores);
}

py::object compute_dropped_score(Arguments& a) {
    py::handle windows = a[0], df_select = a[4], verbose = a[5];
    if (py::len(windows) == 0)
        pyext::raise(PyExc_ValueError, "ERROR: compute_dropped_score needs at least one window; the window list is empty.");
    py::list end_times, similarities;
    for (py::handle entry : windows) end_times.append(entry[py::int_(2)]);
    for (py::handle entry : windows) similarities.append(py::int_(1) - absolute(entry[py::int_(0)]));
    py::object scores = a.global("return_similarity_scores")(
        a[1], end_times, a[2], a[3], df_select[py::str("Outage Start")], df_select[py::str("hostnames")],
        df_select[py::str("Description w/o hostnames")], py::arg("verbose") = verbose);

    py::object weighted_score = py::int_(0), weight_sum = py::int_(0);
    for (size_t i = 0; i < py::len(similarities); ++i)
        weighted_score = weighted_score + py::object(similarities[i]) * py::object(scores[py::int_(i)]);
    for (py::handle weight : similarities) weight_sum = weight_sum + weight;
    if (weight_sum.equal(py::int_(0))) {
        // Weights that cancel (every distance of magnitude 1, say) say nothing
        // about which window matters: the windows count alike.
        py::object score_sum = py::int_(0);
        for (size_t i = 0; i < py::len(similarities); ++i) score_sum = score_sum + scores[py::int_(i)];
        weighted_score = score_sum / py::int_(py::len(similarities));
    } else {
        weighted_score = weighted_score / weight_sum;
    }
    if (is_true(verbose)) {
        show(a, py::str("Scores of various intervals"));
        show(a, scores);
        show(a, py::str("Distances of corresponding intervals in the embedding space"));
        show(a, similarities);
        show(a, py::str("Weighted Similarity score after dropping"));
        show(a, weighted_score);
    }
    return weighted_score;
}

// ---- the Task file -----------------------------------------------------------------------

py::object read_task_file(Arguments& a) {
    py::handle fn = a[0];
    py::object lines;
    with_read_file(fn, "-taskfn", true, [&](py::handle file) { lines = file.attr("readlines")(); });
    py::list tasks;
    size_t line_number = 0;
    for (py::handle line : lines) {
        ++line_number;
        py::list fields = line.attr("split")().cast<py::list>();
        if (py::len(fields) == 0) continue;
        if (py::len(fields) != 2)
            pyext::raise(PyExc_RuntimeError, concat("ERROR: expecting 2 entries on line ", std::to_string(line_number),
                                                    " of file ", fn, " (but found ", std::to_string(py::len(fields)), ")"));
        tasks.append(fields);
    }
    show(a, concat("INFO: Read ", std::to_string(py::len(tasks)), " tasks from file ", fn));
    return std::move(tasks);
}

// ---- the command ---------------------------------------------------------------------------

[[noreturn]] void refuse_option(const char* option, const char* requirement, py::handle found) {
    pyext::raise(PyExc_ValueError,
                 concat("ERROR: ", option, " must be ", requirement, ", found ", found).cast<std::string>());
}

// The command's steps read and bind module-level names, as a script's would.
class Command {
public:
    explicit Command(py::module_ m) : m_(m) {}

    void run() {
        build_parser();
        try {
            set_up();
            prepare_incident_table();
            set_up_search();
            run_tasks();
            dump_profile();
            // Said again as the last line: the first one has long scrolled
            // away, and the run still ends well with results at chance level.
            if (zone_warning_) say(zone_warning_);
        } catch (...) {
            // A failed run leaves no output folder of its own behind empty.
            made_folders_.remove_empty();
            throw;
        }
    }

private:
    py::object get(const char* name) const { return m_.attr(name); }
    void set(const char* name, py::object value) { m_.attr(name) = std::move(value); }
    static void say(py::handle text) { pyext::builtin("print")(text); }
    bool profiling() const { return !get("profiler").is_none(); }

    void build_parser();
    void set_up();
    void refuse_meaningless_settings();
    std::vector<pyext::InputFile> run_inputs();
    void refuse_outputs_over_inputs();
    void report_outage_time_zone(py::handle outage_starts);
    py::object read_tasks(py::handle taskfn);
    void load_ground_truth(py::handle fn);
    void build_ground_truth(py::handle fn, py::handle file);
    void prepare_incident_table();
    void set_up_search();
    void run_tasks();
    void run_task(py::ssize_t taskid, py::handle task);
    void dump_profile();

    py::module_ m_;
    py::object empty_window_error_;  // what the engine raises for a window without alerts
    pyext::MadeFolders made_folders_;  // the output folder's levels this run made
    py::object zone_warning_;          // null while "Outage Start" lines up with the alerts
};

struct Option {
    const char* short_flag;
    const char* long_flag;
    const char* dest;
    bool required;
    py::object default_value;  // null: none declared
    const char* metavar;       // null: the parser's placeholder
    std::string help;
};

void Command::build_parser() {
    py::object parser = get("argparse").attr("ArgumentParser")(
        py::arg("description") = "Runner of Incident-Ticket Search'n'Rank (SPEEDY version).");
    set("parser", parser);
    const Option options[] = {
        {"-taskfn", "--taskfn", "taskfn", true, {}, "<fn>", "Task file. Format: <incid> <datacenter>\\n"},
        {"-outdir", "--outdir", "outdir", true, {}, "<dir>", "Results will be dumped in this dir."},
        {"-incfn", "--incfn", "incfn", true, {}, "<fn>", "xlsx file with incidents"},
        {"-alertfn", "--alertfn", "alertfn", true, {}, "<fn>", "JSON modified alert file (json after unrolling)"},
        {"-cachefn", "--cachefn", "cachefn", true, {}, "<fn>", "full name of the cachefile"},
        {"-packdir", "--packdir", "packdir", true, {}, "<dir>", "package directory. "},
        {"-alert_winlen", "--alert-winlen", "awinlen", true, {}, "<float>",
         "Length of search window for alerts (in hours)"},
        {"-gt_file", "--gt_file", "gt_fn", false, {}, "<fn>",
         "Load ground truth and activate early bail-out mechanism:i.e., if no alerts within window are a hit, do not "
         "rank anything."},
        {"-incident_hr_before", "--incident-hr-before", "ihrbefore", false, py::float_(1.0), "<float>",
         "Number of hours before to look at in the incidents database."},
        {"-subsample_search", "--subsample-search", "subsample_search", false, py::int_(1), "<int>",
         "Speed up by looking at every nth window in the db (1 = no subsampling)."},
        {"-pca_dim", "--pca_dim", "pca_dim", false, {}, "<int>",
         "None or an integer. Latter will activate PCA projection of the embeddings. "},
        {"-incident_hr_after", "--incident-hr-after", "ihrafter", false, py::float_(8.0), "<float>",
         "Number of hours after to look at in the incidents database."},
        {"-profile", "--profile", "profilefn", false, {}, "<fn>",
         "Will activate performance profiling and dump stats in <fn> (cProfile, pstats)"},
        {"-mmdlibv", "--mmdlibv", "mmdlibv", false, py::str("v2"), "<str>",
         std::string("Which library version for mmd calculation: currently supporting only \"v2\" (") +
             kMmdImplementation + ")"},
        {"-experimental_baseline_mode", "--experimental_baseline_mode", "experimental_baseline_mode", false, {}, nullptr,
         "Experimental: 1=One-hot Encodings, 2=Static Embeddings"},
        {"-experimental_static_emb_config", "--experimental_static_emb_config", "experimental_static_emb_config", false,
         {}, nullptr,
         "When using experimental_baseline_mode==2, this option allows you to specifythe config to instantiate the "
         "static embeddings server"},
        {"-mmd_alphas", "--mmd_alphas", "mmd_alphas", false, py::str("0.1,0.5"), "<str>",
         "Comma-separated alpha values for the MMD"},
    };
    for (const Option& option : options) {
        py::dict keywords;
        keywords["dest"] = option.dest;
        if (option.required) keywords["required"] = true;
        if (option.default_value) keywords["default"] = option.default_value;
        if (option.metavar != nullptr) keywords["metavar"] = option.metavar;
        keywords["help"] = option.help;
        parser.attr("add_argument")(option.short_flag, option.long_flag, **keywords);
    }
}

void Command::set_up() {
    py::object args = get("parser").attr("parse_args")();
    set("args", args);

    set("profiler", py::none());
    set("profiler_dumpfn", py::none());
    if (!args.attr("profilefn").is_none()) {
        set("profiler", get("cProfile").attr("Profile")());
        set("profiler_dumpfn", args.attr("profilefn"));
        // The statistics are written into the file as it stands, never
        // swapped in: a FIFO or /dev/null may take them on purpose.
        pyext::refuse_unwritable_in_place(args.attr("profilefn"), "-profile");
        say(concat("INFO: Profiling ACTIVE. Will dump stats in ", args.attr("profilefn")));
    }

    py::object mmdlibv = args.attr("mmdlibv");
    if (mmdlibv.equal(py::str("v2")))
        say(concat("INFO: Using speedy version of mmd (", kMmdImplementation, ")..."));
    else if (mmdlibv.equal(py::str("v1")))
        pyext::raise(PyExc_NotImplementedError, "ERROR: torch-two-sample not supported in this version.");
    else
        pyext::raise(PyExc_ValueError, "Unknown mmd version requested. Use \"-v2\" (MMD).");

    set("incidents_fn", args.attr("incfn"));
    set("packdir", args.attr("packdir"));
    set("packfn", get("packdir") + py::str("/") + py::str("config.json"));
    set("cachefn", args.attr("cachefn"));
    set("alertfn", args.attr("alertfn"));

    py::object to_float = pyext::builtin("float");
    auto hours = [&](const char* dest, const char* option) {
        return pyext::option_value(to_float, args.attr(dest), option, "a number of hours");
    };
    auto whole = [&](const char* dest, const char* option) { return pyext::int_option(args.attr(dest), option); };
    set("alert_winlen_hours", hours("awinlen", "-alert_winlen"));
    set("incident_hours_before", hours("ihrbefore", "-incident_hr_before"));
    set("incident_hours_after", hours("ihrafter", "-incident_hr_after"));

    pyext::refuse_special_file(args.attr("taskfn"), "-taskfn");
    set("tasks", read_tasks(args.attr("taskfn")));
    set("subsample_search", whole("subsample_search", "-subsample_search"));
    // The tasks name the Result files: every output is known from here on.
    refuse_outputs_over_inputs();

    py::object outdir = args.attr("outdir");
    set("outdir", outdir);
    // Refused now rather than at the first save, once a search is done.
    pyext::refuse_unmakeable_folder(outdir, "-outdir");
    py::object os = get("os");
    if (!pyext::truthy(os.attr("path").attr("lexists")(outdir))) {
        say(concat("INFO: Creating folder \"", outdir, "\""));
        made_folders_.make(outdir);
    }
    say(concat("INFO: All results will be dumped in directory \"", outdir, "\""));

    set("gt_dict", py::none());
    set("pca_dim", args.attr("pca_dim").is_none() ? py::object(py::none()) : whole("pca_dim", "-pca_dim"));

    set("experimental_baseline_mode", py::none());
    if (!args.attr("experimental_baseline_mode").is_none()) {
        set("pca_dim", py::none());
        say(py::str("INFO: Switching to experimental mode!"));
        py::object mode = whole("experimental_baseline_mode", "-experimental_baseline_mode");
        set("experimental_baseline_mode", mode);
        if (mode.equal(get("EXP_ONE_HOT_ENCODINGS"))) {
            say(py::str("INFO: --> Will use one-hot encodings."));
        } else if (mode.equal(get("EXP_STATIC_EMBEDDINGS"))) {
            say(py::str("INFO: --> Will use static embeddings."));
            PYEXT_ASSERT_MSG(!args.attr("experimental_static_emb_config").is_none(),
                             "Static embedder config must be provided via option.");
        }
    }
    if (!get("pca_dim").is_none())
        say(concat("INFO: PCA dimension to project embeddings is ", get("pca_dim")));

    if (!args.attr("gt_fn").is_none()) {
        pyext::refuse_special_file(args.attr("gt_fn"), "-gt_file");
        load_ground_truth(args.attr("gt_fn"));
    }

    py::list alphas;
    for (py::handle piece : args.attr("mmd_alphas").attr("split")(","))
        alphas.append(pyext::option_value(to_float, piece.attr("strip")(), "-mmd_alphas",
                                          "a number between each pair of commas"));
    set("mmd_alphas", alphas);
    say(concat("INFO: Using MMD alphas = ", alphas));
    refuse_meaningless_settings();
}

// The files the package's config.json names, found as the search engine
// finds them (from the current folder): its checkpoint's files and its
// Dictionaries file. None while config.json cannot be read: its read in the
// search's set-up says why.
void add_package_files(py::handle packfn, std::vector<pyext::InputFile>& inputs) {
    py::object config;
    try {
        config = py::module_::import("json").attr("loads")(pyext::read_file(packfn, "the package's config.json"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return;
    }
    if (!py::isinstance<py::dict>(config)) return;
    py::object modelfn = config.attr("get")("modelfn"), dicts_fn = config.attr("get")("dicts_fn");
    if (py::isinstance<py::str>(modelfn) && pyext::truthy(modelfn)) {
        py::object glob = py::module_::import("glob");
        for (py::handle file : glob.attr("glob")(glob.attr("escape")(modelfn) + py::str(".*")))
            inputs.push_back({py::reinterpret_borrow<py::object>(file), "a checkpoint file of the package (-packdir)"});
    }
    if (py::isinstance<py::str>(dicts_fn) && pyext::truthy(dicts_fn))
        inputs.push_back({dicts_fn, "the Dictionaries file of the package (-packdir)"});
}

py::object result_file_path(py::handle outdir, py::handle incident, py::handle datacenter);

// Every file the run reads, the cache first (which it also writes).
std::vector<pyext::InputFile> Command::run_inputs() {
    py::object args = get("args");
    std::vector<pyext::InputFile> inputs{{get("cachefn"), "the cache file (-cachefn)"},
                                         {args.attr("taskfn"), "the Task file (-taskfn)"},
                                         {get("incidents_fn"), "the incident spreadsheet (-incfn)"},
                                         {get("alertfn"), "the alert file (-alertfn)"},
                                         {args.attr("gt_fn"), "the Ground-truth file (-gt_file)"},
                                         {args.attr("experimental_static_emb_config"),
                                          "the static embedder configuration (-experimental_static_emb_config)"},
                                         {get("packfn"), "the package's config.json (-packdir)"}};
    add_package_files(get("packfn"), inputs);
    return inputs;
}

// No output of the run is one of its inputs: the Result files (their names
// known from the tasks, so all are checked before the first search rather
// than at each write, which would end a run half done), the profiler
// statistics and the cache, which is read and written by design but
// replaces no other input.
void Command::refuse_outputs_over_inputs() {
    std::vector<pyext::InputFile> inputs = run_inputs();
    std::vector<pyext::InputFile> read_only(inputs.begin() + 1, inputs.end());
    pyext::refuse_output_over_input(get("cachefn"), "the cache file (-cachefn)", read_only);
    py::object profile = get("args").attr("profilefn");
    if (!profile.is_none()) pyext::refuse_output_over_input(profile, "the profiler statistics file (-profile)", inputs);
    py::object outdir = get("args").attr("outdir");
    for (py::handle task : get("tasks")) {
        auto [incident, datacenter] = pyext::unpack_pair(task);
        pyext::refuse_output_over_input(result_file_path(outdir, incident, datacenter), "a Result file (-outdir)",
                                        inputs);
    }
}

bool is_zip_archive(py::handle path) {
    return pyext::truthy(py::module_::import("zipfile").attr("is_zipfile")(path));
}

// The Task file is text. A workbook or another binary file handed to
// -taskfn fails its decoding, and the error then says which file that was;
// it stays the decoding error, with the decoder's position.
py::object Command::read_tasks(py::handle taskfn) {
    try {
        return get("read_task_file")(taskfn);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        py::object undecodable = error.value();
        py::str reason = concat("the Task file (-taskfn) ", taskfn, " is not text",
                                is_zip_archive(taskfn) ? " but a workbook or another zip archive" : "",
                                "; it holds one task per line, an incident id and a datacenter");
        pyext::raise_with(PyExc_UnicodeDecodeError,
                          py::make_tuple(undecodable.attr("encoding"), undecodable.attr("object"),
                                         undecodable.attr("start"), undecodable.attr("end"), reason));
    }
}

// Values that convert but that no search can use. Left to the task loop they
// would end a run that reports success: the engine refuses them at every task
// (each refusal taken for a window without alerts), and an hour bound that is
// NaN finds no incident near any window, so every score is 0. A window longer
// than all dates would fail only inside the engine, and an input that is a
// FIFO would hang it. They are checked after every conversion and file of the
// set-up, so each of those fails as it always did.
void Command::refuse_meaningless_settings() {
    auto refuse = [](const char* option, const char* requirement, py::handle value) {
        refuse_option(option, requirement, py::repr(value));
    };
    // The engine takes the window in seconds (hours x 3600, as the task loop
    // converts them), and no longer than all dates.
    py::object winlen = get("alert_winlen_hours");
    const double hours = winlen.cast<double>(), seconds = hours * 3600;
    if (!(hours > 0 && seconds <= kSecondsOfAllDates))  // also refuses NaN and infinities
        refuse("-alert_winlen", "a number of hours above 0 and at most 87649416 (the years 1 to 9999)", winlen);
    for (auto [option, name] : {std::pair{"-incident_hr_before", "incident_hours_before"},
                                std::pair{"-incident_hr_after", "incident_hours_after"}})
        if (std::isnan(get(name).cast<double>())) refuse(option, "a number of hours", get(name));
    py::int_ one(1);
    if (get("subsample_search") < one) refuse("-subsample_search", "at least 1", get("subsample_search"));
    // Checked as given, also when an experimental mode sets it aside.
    py::object pca_dim = get("args").attr("pca_dim");
    if (!pca_dim.is_none()) {
        py::object dimension = pyext::builtin("int")(pca_dim);  // converted already: it converts
        if (dimension < one) refuse("-pca_dim", "at least 1", dimension);
    }
    // The files the rest of the run reads. A missing cache is made, and a
    // folder the engine refuses itself; a missing input fails where it is read.
    pyext::refuse_special_file(get("cachefn"), "-cachefn", "a regular file or a path where none exists");
    pyext::refuse_special_file(get("alertfn"), "-alertfn");
    pyext::refuse_special_file(get("incidents_fn"), "-incfn");
    // A workbook is a zip archive; anything else would fail only once the
    // table is read, with the archive reader's bare "File is not a zip file".
    // A missing file fails where it is read, as it always did.
    if (pyext::truthy(get("os").attr("path").attr("isfile")(get("incidents_fn"))) &&
        !is_zip_archive(get("incidents_fn")))
        pyext::raise_with(py::module_::import("zipfile").attr("BadZipFile"),
                          py::make_tuple(concat("ERROR: -incfn: ", get("incidents_fn"),
                                                " is not a workbook: the incident spreadsheet is an .xlsx file "
                                                "(a zip archive)")));
    pyext::refuse_special_file(get("packfn"), "-packdir", "a folder holding config.json as a regular file");
    py::object static_config = get("args").attr("experimental_static_emb_config");
    if (!static_config.is_none()) pyext::refuse_special_file(static_config, "-experimental_static_emb_config");
}

void Command::load_ground_truth(py::handle fn) {
    with_read_file(fn, "-gt_file", false, [&](py::handle file) { build_ground_truth(fn, file); });
}

// The file holds a list of records, each an indexable sequence. Text, bytes
// and mappings can be iterated and indexed too, but read as a list or a record
// they give single characters or keys: the listed incidents would silently
// get no hits. What lacks a length or indexing is refused below as well.
// (Dicts are the only mappings plain data holds.)
void refuse_text_or_mapping(py::handle value, const std::function<py::str()>& what) {
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || PyDict_Check(p))
        pyext::raise(PyExc_TypeError, concat(what(), ", not a ", Py_TYPE(p)->tp_name).cast<std::string>());
}

// A record's id keys the hit lists, and the search compares each hit alert
// by its text (that of its "id" when it is a dict holding one), so a record
// whose id cannot be a key or whose alert has no text (an integer of more
// digits than the interpreter prints, a NumPy date of no unit) would end the
// run at its first task: it is refused here, by its place in the file.
void check_record(py::handle fn, size_t number, py::handle incident, py::handle alert) {
    auto refuse = [&](py::handle type, const char* what, py::error_already_set& error) {
        pyext::raise_from(type,
                          concat("ERROR: record ", std::to_string(number), " of ground-truth file ", fn, " ", what,
                                 " (", py::type::handle_of(error.value()).attr("__name__"), ": ", error.value(), ")"),
                          error);
    };
    try {
        py::hash(incident);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        refuse(PyExc_TypeError, "has an incident id that cannot be a key", error);
    }
    try {
        py::handle compared = alert;
        py::object id;
        if (PyDict_Check(alert.ptr()) && pyext::contains(alert, py::str("id"))) compared = id = alert[py::str("id")];
        py::str(py::reinterpret_borrow<py::object>(compared));
    } catch (py::error_already_set& error) {
        if (pyext::is_interrupt_or_exit(error)) throw;
        refuse(PyExc_ValueError, "has a hit alert without a text form, which the search compares", error);
    }
}

// The records are taken by length and iteration: a number, None or a 0-d
// array has no length, and would end the run at its first task.
void refuse_what_holds_no_records(py::handle fn, py::handle gt_list) {
    auto what = [&] { return concat("ERROR: ground-truth file ", fn, " must hold a list of records"); };
    refuse_text_or_mapping(gt_list, what);
    if (PyObject_Size(gt_list.ptr()) >= 0) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    pyext::raise_with(PyExc_TypeError,
                      py::make_tuple(concat(what(), ", not a ", Py_TYPE(gt_list.ptr())->tp_name, " (it has no length)")));
}

// A record is indexed for its id and its hit alert: a number, None or a set
// cannot be.
void refuse_what_is_no_record(py::handle fn, size_t number, py::handle record) {
    auto what = [&] {
        return concat("ERROR: record ", std::to_string(number), " of ground-truth file ", fn,
                      " must be a sequence (incident id, anything, hit alert)");
    };
    refuse_text_or_mapping(record, what);
    if (!PySequence_Check(record.ptr()))
        pyext::raise_with(PyExc_TypeError, py::make_tuple(concat(what(), ", not a ", Py_TYPE(record.ptr())->tp_name)));
}

void Command::build_ground_truth(py::handle fn, py::handle file) {
    // The file comes from outside: plain data only, never code.
    py::object gt_list = pyext::load_plain_data(file, concat("ground-truth file ", fn).cast<std::string>());
    refuse_what_holds_no_records(fn, gt_list);
    set("gt_list", gt_list);
    say(concat("INFO: Loaded ", std::to_string(py::len(gt_list)), " entries from ground-truth file ", fn));
    say(py::str("INFO: Early-stopping due to no hits ACTIVE!"));
    py::dict gt_dict;
    size_t number = 0;
    for (py::handle record : gt_list) {
        refuse_what_is_no_record(fn, number, record);
        py::object incident = record[py::int_(0)], alert = record[py::int_(2)];
        check_record(fn, number, incident, alert);
        ++number;
        if (!gt_dict.contains(incident)) gt_dict[incident] = py::list();
        gt_dict[incident].cast<py::list>().append(alert);
    }
    set("gt_dict", gt_dict);
}

// The columns the runner reads, all on the spreadsheet's first sheet.
void refuse_missing_columns(py::handle pd, py::handle incidents_fn, py::handle df, py::handle columns) {
    py::object present = df.attr("columns");
    py::list missing;
    for (py::handle column : columns)
        if (!pyext::contains(present, column)) missing.append(py::repr(column));
    if (py::len(missing) == 0) return;
    py::object sheets;
    pyext::with_context(pd.attr("ExcelFile")(spreadsheet(incidents_fn), py::arg("engine") = "openpyxl"),
                        [&](py::handle book) { sheets = book.attr("sheet_names"); });
    py::list shown;
    for (py::handle sheet : sheets) shown.append(py::repr(sheet));
    py::str comma(", ");
    pyext::raise(PyExc_KeyError,
                 concat("ERROR: incident spreadsheet ", incidents_fn, " lacks the column(s) ",
                        comma.attr("join")(missing), " on its first sheet (its sheets: ", comma.attr("join")(shown),
                        "; incidents are read from the first one, the columns from its first row)")
                     .cast<std::string>());
}

// The two date columns are compared as date-times, which a date kept as
// text (or a number) in the workbook is not: it would end the run at the
// task or the window that reaches it, after the searching began. An empty
// "Outage Start" is no outage to compare, and its row stays; a row the
// opening-date filter kept with an empty "Opened Date" (its column holds no
// date cell, or text besides) has no incident time. What is no date is
// named before what is empty, being the likelier fault. Rows are counted as
// the sheet shows them, the header being row 1.
void refuse_cells_that_are_no_dates(py::handle incidents_fn, py::handle df_select) {
    py::object datetime_class = py::module_::import("datetime").attr("datetime");
    py::object not_a_time = py::module_::import("pandas").attr("NaT");
    py::list rows = pyext::new_list(df_select.attr("index"));
    auto refuse = [&](const char* column, size_t position, py::handle found) {
        pyext::raise_with(PyExc_ValueError,
                          py::make_tuple(concat("ERROR: incident spreadsheet (-incfn) ", incidents_fn, ": \"", column,
                                                "\" of row ", py::int_(rows[position]) + py::int_(2), " ", found,
                                                ", not a date-time; enter it as a date cell")));
    };
    const char* const columns[] = {"Outage Start", "Opened Date"};
    std::vector<py::list> cells;
    for (const char* column : columns) cells.push_back(pyext::new_list(df_select[py::str(column)]));
    for (size_t c = 0; c < cells.size(); ++c)
        for (size_t i = 0; i < cells[c].size(); ++i) {
            py::object cell = cells[c][i];
            if (!is_missing(cell, not_a_time) && !pyext::is_instance(cell, datetime_class))
                refuse(columns[c], i, concat("holds ", py::repr(cell), " (", Py_TYPE(cell.ptr())->tp_name, ")"));
        }
    for (size_t i = 0; i < cells[1].size(); ++i)
        if (is_missing(cells[1][i], not_a_time)) refuse(columns[1], i, py::str("is empty"));
}

void Command::prepare_incident_table() {
    say(concat("INFO: Reading incident file ", get("incidents_fn")));
    py::object df = get("pd").attr("read_excel")(spreadsheet(get("incidents_fn")), py::arg("engine") = "openpyxl");
    set("df", df);
    py::list columns;
    for (const char* column : {"Outage Start", "Opened Date", "Configuration Item (CI)", "Incident Tribe",
                               "Incident Status", "Incident Short Description", "Incident Number"})
        columns.append(column);
    refuse_missing_columns(get("pd"), get("incidents_fn"), df, columns);
    py::object df_select = df[columns];
    set("df_select", df_select);
    py::object opened = get("sub_select")("NaT", df_select[py::str("Opened Date")]);
    set("index_list_1", opened);
    // Each remaining row once, in spreadsheet order.
    py::object positions = pyext::builtin("sorted")(py::set(opened));
    set("index_list_1", positions);
    df_select = df_select.attr("iloc")[positions].attr("copy")();
    set("df_select", df_select);
    refuse_cells_that_are_no_dates(get("incidents_fn"), df_select);

    py::object not_a_time = get("pd").attr("NaT");
    py::list descriptions = pyext::new_list(df_select[py::str("Incident Short Description")]);
    py::list without_hostnames, hostnames;
    set("a", descriptions);
    set("b", without_hostnames);
    set("hostnames", hostnames);
    py::str blank(" "), dot(".");
    for (py::handle cell : descriptions) {
        // An empty cell is an empty description; a number is read as its text.
        py::str description = is_missing(cell, not_a_time) ? py::str("") : text_of(cell);
        py::list words, hosts;
        for (py::handle word : description.attr("split")(blank)) {
            Py_ssize_t dots = PyUnicode_Count(word.ptr(), dot.ptr(), 0, PY_SSIZE_T_MAX);
            if (dots < 0) throw py::error_already_set();
            (dots == 1 || dots == 2 ? hosts : words).append(word);
        }
        hostnames.append(hosts);
        without_hostnames.append(blank.attr("join")(words));
    }
    say(py::int_(py::len(hostnames)));
    say(py::int_(py::len(without_hostnames)));
    df_select[py::str("Description w/o hostnames")] = without_hostnames;
    // dtype object keeps each list whole (equal-length lists would otherwise
    // be read as a two-dimensional block).
    df_select[py::str("hostnames")] =
        get("pd").attr("Series")(hostnames, py::arg("index") = df_select.attr("index"), py::arg("dtype") = "object");
    report_outage_time_zone(df_select[py::str("Outage Start")]);
}

// "+HH:MM" east of UTC (seconds too when a zone has them).
std::string utc_offset_text(long long offset) {
    long long magnitude = offset < 0 ? -offset : offset;
    char text[32];
    std::snprintf(text, sizeof text, "UTC%c%02lld:%02lld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    std::string result = text;
    if (magnitude % 60 != 0) result += (magnitude % 60 < 10 ? ":0" : ":") + std::to_string(magnitude % 60);
    return result;
}

// Whether the C library reads `tz`, the value of TZ, as a zone: a zone file
// (by its path, or by its name under TZDIR) or a POSIX rule such as EST5 or
// EST5EDT,M3.2.0,M11.1.0. It takes anything else (Foo/Bar) silently as UTC.
bool zone_is_recognised(std::string tz) {
    if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
    if (tz.empty()) return true;  // UTC by definition
    const char* folder = std::getenv("TZDIR");
    std::string file = tz[0] == '/' ? tz : std::string(folder && *folder ? folder : "/usr/share/zoneinfo") + "/" + tz;
    try {
        // A FIFO or device named by TZ is no zone file, and is never waited on.
        if (pyext::read_regular_file(file).compare(0, 4, "TZif") == 0) return true;
    } catch (const pyext::FileAccessError&) {
    }
    static const std::regex posix_rule("^([A-Za-z]{3,}|<[A-Za-z0-9+-]{3,}>)[+-]?[0-9]{1,2}(:[0-9]{1,2}){0,2}.*");
    return std::regex_match(tz, posix_rule);
}

// The alert times are UTC, "Opened Date" is read as UTC and "Outage Start"
// as local time less five hours: the outage starts line up with the alerts
// only where local time is five hours behind UTC. That is checked at each
// outage start's own date (a zone with summer time differs part of the
// year), or now when there is none.
void Command::report_outage_time_zone(py::handle outage_starts) {
    py::object tm = get("tm"), timegm = py::module_::import("calendar").attr("timegm");
    py::object datetime_class = py::module_::import("datetime").attr("datetime");
    py::object not_a_time = get("pd").attr("NaT");
    std::map<long long, size_t> offsets;  // seconds east of UTC -> outage starts
    size_t dated = 0;
    for (py::handle value : pyext::new_list(outage_starts)) {
        // Other cells fail where they are compared, as they always did.
        if (is_missing(value, not_a_time) || !pyext::is_instance(value, datetime_class)) continue;
        try {
            py::object fields = value.attr("timetuple")();
            auto local = static_cast<long long>(tm.attr("mktime")(fields).cast<double>());
            ++offsets[timegm(fields).cast<long long>() - local];
            ++dated;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OverflowError) && !error.matches(PyExc_ValueError)) throw;
        }
    }
    if (dated == 0) offsets[tm.attr("localtime")().attr("tm_gmtoff").cast<long long>()] = 0;
    py::object tz = get("os").attr("environ").attr("get")("TZ");
    py::str zone = tz.is_none()                   ? py::str("the system's zone, TZ unset")
                   : zone_is_recognised(py::bytes(get("os").attr("fsencode")(tz))) ? concat("TZ=", tz)
                                                   : concat("TZ=", tz, ", a zone not recognised, read as UTC");
    std::string found;
    size_t behind = 0;
    for (auto [offset, count] : offsets) {
        found += (found.empty() ? "" : ", ") + utc_offset_text(offset);
        if (offset == -kOutageTimeShift) behind = count;
    }
    say(concat("INFO: \"Outage Start\" is read as local time less five hours; local time (", zone, ") is ", found,
               dated ? " at the outage starts" : " now (no outage start to check)"));
    bool lines_up = dated ? behind == dated : offsets.count(-kOutageTimeShift) == 1;
    if (lines_up) return;
    zone_warning_ = concat("WARN: local time (", zone, ") is not five hours behind UTC",
                           dated ? " at " + std::to_string(dated - behind) + " of " + std::to_string(dated) +
                                       " outage starts"
                                 : std::string(" now"),
                           ": those outage starts miss the alert times, which are UTC (for a spreadsheet kept in "
                           "UTC, run under TZ=EST5)");
    say(zone_warning_);
}

// Static embeddings are computed in float32, a position's vector the sum of
// its alert's vectors, one per field: a number beyond float32's range, or
// vectors whose sum at one position can pass it, give embeddings that are
// not finite, which only the kernel finds, once the cache is written. The
// configuration's other faults are the engine's to report.
void refuse_static_vectors_beyond_float32(py::handle path, py::handle config) {
    constexpr double kFloat32Max = 3.4028234663852886e38;
    auto refuse = [&](py::handle what) {
        pyext::raise_with(PyExc_ValueError,
                          py::make_tuple(concat("ERROR: -experimental_static_emb_config: ", path, ": ", what,
                                                ", beyond the float32 range (3.4e38) static embeddings are "
                                                "computed in")));
    };
    py::object vectors = PyDict_Check(config.ptr()) ? config.attr("get")("vectors") : py::none();
    if (!PyDict_Check(vectors.ptr())) return;
    std::vector<double> reach;  // per dimension: the largest magnitudes of the fields, summed
    for (auto [field, table] : vectors.cast<py::dict>()) {
        if (!PyDict_Check(table.ptr())) continue;
        std::vector<double> largest;
        for (auto [value, vector] : table.cast<py::dict>()) {
            if (!PyList_Check(vector.ptr())) continue;
            py::list numbers = vector.cast<py::list>();
            if (largest.size() < numbers.size()) largest.resize(numbers.size());
            for (size_t i = 0; i < numbers.size(); ++i) {
                PyObject* number = numbers[i].ptr();
                if (PyBool_Check(number) || !(PyFloat_Check(number) || PyLong_Check(number))) continue;
                double magnitude = PyFloat_AsDouble(number);
                if (magnitude == -1.0 && PyErr_Occurred()) {  // an integer beyond doubles: as good as infinite
                    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
                    PyErr_Clear();
                    magnitude = HUGE_VAL;
                }
                magnitude = std::fabs(magnitude);
                if (!(magnitude <= kFloat32Max))
                    refuse(concat("the vector of ", field, "=", py::repr(value), " holds ", py::object(numbers[i])));
                largest[i] = std::max(largest[i], magnitude);
            }
        }
        if (reach.size() < largest.size()) reach.resize(largest.size());
        for (size_t i = 0; i < largest.size(); ++i) reach[i] += largest[i];
    }
    for (size_t i = 0; i < reach.size(); ++i)
        if (!(reach[i] <= kFloat32Max))
            refuse(concat("the vectors of one alert's fields can sum to ", py::float_(reach[i]), " in dimension ",
                          std::to_string(i)));
}

void Command::set_up_search() {
    py::int_ hour(3600);
    set("alert_search_window_len", get("alert_winlen_hours") * hour);
    set("interval_before", hour * get("incident_hours_before"));
    set("interval_after", hour * get("incident_hours_after"));
    set("interval_before_alerts", get("alert_search_window_len"));
    set("secondary_config", py::none());
    py::object json = get("json");
    with_read_file(get("packfn"), "config.json (-packdir)", true,
                   [&](py::handle file) { set("config", json.attr("load")(file)); });
    py::object args = get("args");
    if (!args.attr("experimental_static_emb_config").is_none()) {
        with_read_file(args.attr("experimental_static_emb_config"), "-experimental_static_emb_config", true,
                       [&](py::handle file) { set("secondary_config", json.attr("load")(file)); });
        refuse_static_vectors_beyond_float32(args.attr("experimental_static_emb_config"), get("secondary_config"));
    }
    set("S", get("SearchAndRankWindowedEmbeddings")(
                 py::arg("embedding_mdl_config") = get("config"), py::arg("alertfn") = get("alertfn"),
                 py::arg("verbose") = true, py::arg("mmd_alphas") = get("mmd_alphas"),
                 py::arg("query_constraints") = py::none(),
                 py::arg("emb_database_input_cache_file") = get("cachefn"), py::arg("pca_dim") = get("pca_dim"),
                 py::arg("mmd_lib_version") = args.attr("mmdlibv"),
                 py::arg("experimental_operating_mode") = get("experimental_baseline_mode"),
                 py::arg("experimental_static_emb_config") = get("secondary_config")));
    // Only an empty window skips a task; any other refusal of the engine ends
    // the run. An engine without its own error for it says so with any ValueError.
    py::object engine_error = pyext::attribute_or_null(py::module_::import("window_search"), "EmptyWindowError");
    empty_window_error_ = engine_error ? engine_error : py::reinterpret_borrow<py::object>(PyExc_ValueError);
}

void Command::run_tasks() {
    py::ssize_t taskid = 0;
    for (py::handle task : get("tasks")) run_task(taskid++, task);
}

// The Result file is named after the incident id and the datacenter; either
// holding a path separator would put it outside the output directory.
void refuse_path_separators(py::handle os, py::ssize_t taskid, py::handle incident, py::handle datacenter,
                            py::handle outdir) {
    py::list separators;
    separators.append(os.attr("sep"));
    if (!os.attr("altsep").is_none()) separators.append(os.attr("altsep"));
    for (py::handle name : {incident, datacenter})
        for (py::handle separator : separators)
            if (pyext::contains(name, separator))
                pyext::raise(PyExc_ValueError,
                             concat("ERROR: task ", std::to_string(taskid), " (incident id ", py::repr(incident),
                                    ", datacenter ", py::repr(datacenter),
                                    ") holds a path separator; its Result file would be written outside ",
                                    py::repr(outdir), ".")
                                 .cast<std::string>());
}

py::object result_file_path(py::handle outdir, py::handle incident, py::handle datacenter) {
    return outdir + py::str("/results_") + incident + py::str("_") + datacenter + py::str(".json");
}

// The opening time read as UTC, in seconds since 1970, to the microsecond.
py::object utc_seconds(py::handle incident, py::handle opened) {
    py::object datetime = py::module_::import("datetime");
    if (!pyext::is_instance(opened, datetime.attr("datetime")))
        pyext::raise(PyExc_TypeError, concat("ERROR: the Opened Date of incident ", incident,
                                             " is not a date and time: ", py::repr(opened))
                                          .cast<std::string>());
    py::object as_utc = opened.attr("replace")(py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
    return pyext::builtin("round")(as_utc.attr("timestamp")(), 6);
}

void Command::run_task(py::ssize_t taskid, py::handle task) {
    auto [incident, datacenter] = pyext::unpack_pair(task);
    set("taskid", py::int_(taskid));
    set("incident_of_interest", incident);
    set("datacenter_of_incident", datacenter);
    say(py::str("INFO: ================================================"));
    say(concat("INFO: Task number ", std::to_string(taskid), ": INCID=", incident, ", DC=", datacenter));
    refuse_path_separators(get("os"), taskid, incident, datacenter, get("outdir"));
    pyext::refuse_unreplaceable_file(result_file_path(get("outdir"), incident, datacenter),
                                     "the Result file in -outdir");

    py::object df_select = get("df_select");
    py::ssize_t found = -1, position = 0;
    for (py::handle number : pyext::new_list(df_select[py::str("Incident Number")])) {
        if (py::reinterpret_borrow<py::object>(number).equal(incident)) {
            found = position;
            break;
        }
        ++position;
    }
    if (found < 0)
        pyext::raise(PyExc_RuntimeError,
                     concat("ERROR: Incident id  ", incident, " not found in ", get("incidents_fn"), ".")
                         .cast<std::string>());
    set("incident_index_of_interest", py::int_(found));
    py::object opened = df_select[py::str("Opened Date")].attr("iloc")[py::int_(found)];
    set("outage_start_times", opened);
    set("outage_time_secs", utc_seconds(incident, opened));
    set("unique_datacenters_formatted",
        get("obtain_datacenter")(get("incident_index_of_interest"), df_select, py::arg("verbose") = false));

    py::object profiler = get("profiler");
    try {
        set("query_constraints", py::str("datacenter:") + datacenter);
        get("S").attr("_setup_query_constraints")(get("query_constraints"));
        set("time_of_interest", get("outage_time_secs"));
        set("results_dict", py::dict());
        set("alert_hit_list", py::none());
        py::object gt_dict = get("gt_dict");
        if (!gt_dict.is_none() && pyext::contains(gt_dict, incident)) set("alert_hit_list", gt_dict[incident]);
        say(concat("INFO: Incident ", incident, " time = ", opened.attr("timetuple")(), " (",
                   py::str("{:.1f}").format(get("time_of_interest")), "s)"));
        if (!profiler.is_none()) profiler.attr("enable")();
        set("info", get("S").attr("search_drop_each")(
                        get("time_of_interest"), py::arg("window_len") = get("interval_before_alerts"),
                        py::arg("subsample_search") = get("subsample_search"), py::arg("adapt_window_len") = true,
                        py::arg("alert_hit_list") = get("alert_hit_list")));
        if (!profiler.is_none()) profiler.attr("disable")();
    } catch (py::error_already_set& error) {
        if (!error.matches(empty_window_error_)) throw;
        say(concat("Exception=", error.value()));
        say(concat("INFO: No alerts found for incident ", incident, " within a ",
                   pyext::builtin("int")(get("alert_winlen_hours")), " hrs window. Skipping this task."));
        if (!profiler.is_none()) profiler.attr("disable")();
        return;
    }

    py::object info = get("info");
    if (info.is_none() || !pyext::truthy(info) || !pyext::contains(info, py::str("all_window_alerts")) ||
        !pyext::contains(info, py::str("dropped_alert_0"))) {
        say(py::str("INFO: Problem finding alerts. Skipping this task..."));
        return;
    }
    py::ssize_t tot_win_alerts = static_cast<py::ssize_t>(py::len(info[py::str("all_window_alerts")]));
    set("tot_win_alerts", py::int_(tot_win_alerts));
    py::dict results_dict = get("results_dict");
    for (py::ssize_t j = 0; j < tot_win_alerts; ++j) {
        set("info_key", concat("dropped_alert_", std::to_string(j)));
        py::object dropped = info[get("info_key")];
        py::object scores = dropped[py::str("scores")];
        if (scores.is_none() || py::len(scores) == 0) {
            say(concat("WARN: ignoring alert drop (index ", std::to_string(j), ")"));
            results_dict[dropped[py::str("id")]] = py::float_(1.0);
            continue;
        }
        set("r", scores);
        if (!profiler.is_none()) profiler.attr("enable")();
        py::object windows = scores;
        if (py::len(scores) >= kMaxWindowsScored)
            windows = scores[pyext::slice_between(py::none(), py::int_(kMaxWindowsScored))];
        else
            say(py::str("Less than 10 entries"));
        set("weighted_score", get("compute_dropped_score")(windows, get("incident_index_of_interest"),
                                                           get("interval_before"), get("interval_after"), df_select,
                                                           py::arg("verbose") = false));
        results_dict[dropped[py::str("id")]] = get("weighted_score");
        if (!profiler.is_none()) profiler.attr("disable")();
    }

    py::dict result;
    result["alert_scores"] = results_dict;
    result["incident_id"] = incident;
    result["alert_window_hours"] = get("alert_winlen_hours");
    result["inc_before_hours"] = get("incident_hours_before");
    result["inc_after_hours"] = get("incident_hours_after");
    result["time_of_incident"] = get("time_of_interest");
    result["datacenter"] = datacenter;
    result["cachefile"] = get("cachefn");
    result["configfn"] = get("packfn");
    result["alertfn"] = get("alertfn");
    set("R", result);
    set("resfn", result_file_path(get("outdir"), incident, datacenter));
    say(concat("INFO: Saving results in ", get("resfn")));
    py::object text = get("json").attr("dumps")(result, py::arg("indent") = 5);
    // A peer run on the same -outdir that failed may have removed it while it was empty.
    pyext::remake_folder(get("outdir"));
    pyext::write_text_atomically(get("resfn"), [&](py::handle file) { file.attr("write")(text); }, "-outdir");
}

void Command::dump_profile() {
    py::object profiler = get("profiler");
    if (profiler.is_none()) return;
    profiler.attr("disable")();
    // A profiler that never ran has no statistics to build (the statistics
    // class refuses them, and an empty file could not be read back).
    if (py::len(profiler.attr("getstats")()) == 0) {
        say(concat("WARN: Profiler collected nothing (no task was searched); no stats written to ",
                   get("profiler_dumpfn")));
        return;
    }
    set("stats", get("pstats").attr("Stats")(profiler));
    py::object dumpfn = get("profiler_dumpfn"), stats = get("stats");
    if (pyext::special_file_kind(dumpfn)) {
        // A FIFO or a character device takes the statistics as they stand, on purpose.
        stats.attr("dump_stats")(dumpfn);
    } else {
        // A file is replaced whole; through a link, the file it leads to.
        py::object target = get("os").attr("path").attr("realpath")(dumpfn);
        py::object dump = stats.attr("dump_stats");
        pyext::write_files_together({{target, dump}}, "-profile");
    }
    say(concat("INFO: Profile stats dumped in ", get("profiler_dumpfn")));
}

}  // namespace

PYEXT_MODULE(mossgrave, "Incident search-and-rank runner: searches each incident's alert window with each alert "
                        "dropped in turn and scores the dropped alerts by the similarity of nearby incidents.") {
    m.attr("os") = py::module_::import("os");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("tm") = py::module_::import("time");
    // By its bare name: the engine's folder is on sys.path.
    pyext::import_names(m, "window_search",
                        {"SearchAndRankWindowedEmbeddings", "EXP_STATIC_EMBEDDINGS", "EXP_ONE_HOT_ENCODINGS"});
    m.attr("json") = py::module_::import("json");
    m.attr("np") = py::module_::import("numpy");
    m.attr("nltk") = py::module_::import("nltk");
    pyext::import_names(m, "nltk.translate.bleu_score", {"sentence_bleu"});
    pyext::import_names(m, "nltk.stem", {"PorterStemmer"});
    m.attr("re") = py::module_::import("re");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("warnings").attr("filterwarnings")("ignore");
    m.attr("cProfile") = py::module_::import("cProfile");
    m.attr("pstats") = py::module_::import("pstats");

    if (description_tokens == nullptr) description_tokens = new DescriptionTokens;
    py::object verbose_default = py::bool_(true);
    pyext::def(m, "sub_select", {arg("string"), arg("dataseries")},
               "Positions, in increasing order, of the values of `dataseries` whose text form differs from `string`.",
               sub_select);
    pyext::def(m, "incident_desconly_pairwise_bleu", {arg("index1_list"), arg("index2"), arg("list_description")},
               "Unigram BLEU of the stemmed description words of incident `index2` against those of the incidents "
               "`index1_list` (0 when there are none).",
               incident_desconly_pairwise_bleu);
    pyext::def(m, "listify_hostname", {arg("index"), arg("hostnames_list")},
               "Host-name tokens of incident `index`: the letters and digits of a datacenter code in each dotted "
               "part, and the halves of each four-character part.",
               listify_hostname);
    pyext::def(m, "distance_hostnames", {arg("index_1"), arg("index_2"), arg("hostnames_list")},
               "Jaccard index of the host-name token sets of two incidents (0.0 when neither has a token).",
               distance_hostnames);
    pyext::def(m, "incident_descandhostnames_pairwise_bleu",
               {arg("index1_list"), arg("index2"), arg("list_description"), arg("hostnames_list"),
                arg("verbose", verbose_default)},
               "Unigram BLEU of incident `index2`'s stemmed description words and host-name tokens against those of "
               "the incidents `index1_list`; the integer 0 when there are none.",
               incident_descandhostnames_pairwise_bleu);
    py::object find = pyext::def(
        m, "find_incident_indices", {arg("outage_start_pd_series"), arg("interval_start"), arg("interval_end")},
        "Positions of the incidents whose outage start, read as local time less five hours, lies in "
        "[interval_start, interval_end]; an incident without one lies in no interval.",
        find_incident_indices);
    if (own_find_incident_indices == nullptr) own_find_incident_indices = new py::object(find);
    pyext::def(m, "return_similarity_scores",
               {arg("index_of_interest"), arg("list_end_times"), arg("interval_before"), arg("interval_after"),
                arg("outage_start_pd_series"), arg("hostname_series"), arg("description_series"),
                arg("verbose", verbose_default)},
               "For each window end time, the similarity of incident `index_of_interest` to the other incidents whose "
               "outage started between `interval_before` seconds before and `interval_after` seconds after it.",
               return_similarity_scores);
    pyext::def(m, "obtain_datacenter", {arg("incident_index_of_interest"), arg("df_select"), arg("verbose", verbose_default)},
               "Datacenter codes found in the last dotted parts of the incident's host names.", obtain_datacenter);
    pyext::def(m, "compute_dropped_score",
               {arg("r"), arg("incident_index_of_interest"), arg("interval_before"), arg("interval_after"),
                arg("df_select"), arg("verbose", verbose_default)},
               "Score of one dropped alert: the windows' similarity scores averaged with weights 1 - |distance| (a "
               "plain mean when the weights sum to zero).",
               compute_dropped_score);
    pyext::def(m, "read_task_file", {arg("fn")}, "Tasks [incident id, datacenter] of a Task file, one per line.",
               read_task_file);

    if (pyext::is_main_module(m)) Command(m).run();
}
