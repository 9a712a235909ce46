// The autoencoder trainer: the module body is the whole command. It parses
// the process's command line, derives the experiment signature and run
// locations, reads and subsamples the HDF5 feature file, and trains the
// `dornvale` autoencoder, leaving checkpoints and event logs in
// experiment-named directories.
//
// Every working value is a module-level name, bound in the order the steps
// compute it and read back by name, so the run stays inspectable afterwards.
#include <pyext.h>

#include <regex>
#include <string>
#include <vector>

namespace py = pybind11;
using pyext::percent;
using pyext::truthy;

namespace {

// ---- interpreter idioms ----------------------------------------------------------

using pyext::builtin;

// Python's int drops the fraction of a float, so 2.5 becomes 2. The sample count in subsample
// depends on this rounding toward zero.
py::object to_int(py::handle value) { return builtin("int")(value); }
py::object to_float(py::handle value) { return builtin("float")(value); }
void print_line(py::handle text) { builtin("print")(text); }

// Counts and numbers the model cannot be built or trained with are refused
// while the options are converted, before any data is read or any folder made.
using pyext::count_option;
using pyext::finite_float_option;
using pyext::float_option;
using pyext::int_option;
using pyext::Least;

// The module namespace, where every step finds its inputs and leaves its results.
class Namespace {
public:
    // Holding the module handle keeps a reference to it, so the steps can pass this wrapper around
    // by const reference and still change the module through it.
    explicit Namespace(py::module_ m) : m_(std::move(m)) {}
    // The attribute is looked up at the moment of the call, so a step sees the latest binding.
    // Reading a name that no earlier step has bound raises AttributeError.
    py::object operator[](const char* name) const { return m_.attr(name); }
    // Binding an existing name replaces its value. Several steps rely on this: they bind a neutral
    // default first and overwrite it when an option asks for something else.
    void bind(const char* name, py::handle value) const { m_.attr(name) = value; }
    // Usable once derive_run_settings has bound args. The value is as argparse left it: text from
    // the command line, or the default object from the table.
    py::object option(const char* dest) const { return m_.attr("args").attr(dest); }
    // None is what argparse stores for an option left out without a default. Options with a
    // default, and flags, which hold False when absent, therefore count as given; flags are tested
    // with truthy instead.
    bool given(const char* dest) const { return !option(dest).is_none(); }

private:
    py::module_ m_;
};

// ---- load sequence and option table --------------------------------------------

void import_dependencies(const Namespace& ns) {
    ns.bind("h5py", py::module_::import("h5py"));
    ns.bind("os", py::module_::import("os"));
    ns.bind("argparse", py::module_::import("argparse"));
    ns.bind("json", py::module_::import("json"));
    ns.bind("np", py::module_::import("numpy"));
    // The HDF5 dataset keys, shared with whoever writes the feature file.
    ns.bind("dataset_keys", py::module_::import("feature_keys"));
    ns.bind("dornvale", pyext::import_from("dornvale", "dornvale"));
    // Kept as an integer; the option table turns it into -1.0 for the default and the help text.
    // Python compares -1.0 and -1 as equal, which the check on the go value needs.
    ns.bind("DEFAULT_GO_VALUE", py::int_(-1));
}

enum class Takes { Value, Flag };

// One row of the command line. build_parser turns each row into one add_argument call, and dest is
// the name under which the later steps ask for the value, so renaming it means changing those
// reads too.
struct OptionSpec {
    const char* short_flag;
    const char* long_flag;
    const char* dest;
    Takes takes;
    // Has an effect for value options alone; build_parser does not look at it for flags.
    bool required;
    py::object default_value;  // null: none given
    const char* metavar;       // nullptr: the parser's own (the dest in upper case)
    std::string help;
};

std::string key_text(const Namespace& ns, const char* key) {
    return py::str(ns["dataset_keys"].attr(key));
}

std::vector<OptionSpec> option_table(const Namespace& ns) {
    const Takes V = Takes::Value, F = Takes::Flag;
    // A null handle, not Python's None. build_parser tests for null and then leaves the default
    // setting out of the call altogether.
    py::object none;  // no default
    // Built here, as the option is added, from the key module's current
    // values, read one after the other in the order they are shown.
    std::string infile_help = "preprocessed data file in h5 format. Must contain following keys: {";
    // The first key is followed by a comma and a space, the middle ones by a comma alone. With
    // keys a to e the text ends in "{a, b,c,d,e}".
    infile_help += key_text(ns, "TRAINSET_DESCR_KEY") + ", ";
    for (const char* key : {"TRAINSET_X_KEY", "TRAINSET_Y_KEY", "DEVSET_X_KEY"}) infile_help += key_text(ns, key) + ",";
    infile_help += key_text(ns, "DEVSET_Y_KEY") + "}";
    py::object go_default = to_float(ns["DEFAULT_GO_VALUE"]);
    // With the default of -1 the help reads "[-1.0]". The percent sign is used up here, before
    // argparse applies its own percent formatting to help texts.
    std::string go_help = percent("Initial value to start off the decoder [%.1f]",
                                  py::make_tuple(to_float(ns["DEFAULT_GO_VALUE"])));
    return {
        {"-i", "--inFile", "datafn", V, true, none, "<alertsfn>", infile_help},
        {"-rd", "--runDir", "run_dir", V, true, none, "<dir>",
         "Base dir for models + checkpoints. An experiment-specific subdir will be created there."},
        {"-ld", "--logDir", "log_dir", V, true, none, "<dir>",
         "Base dir for tensorboard logs. An experiment-specific subdir will be created there."},
        {"-lr", "--learningRate", "lr", V, false, py::float_(0.001), "<float>", "Learning rate."},
        {"-m", "--modelFile", "mdlfn", V, false, none, "<mdlfn>", "Load pre-existing model (continue updating it)"},
        {"-e", "--numEpochs", "num_epochs", V, true, none, "<int>", "Number of training epochs over train set"},
        {"-exp", "--expPrefix", "exp_pref", V, false, py::str("exp_"), "<str>",
         "String will be prefixed to experiment-specific signature."},
        {"-compress", "--compress", "compress_layers", V, false, none, "<int,int,...>",
         "comma-separated layer sizes, e.g., 10,2,10"},
        {"-nl", "--numLayers", "num_layers", V, true, none, nullptr, "Number of layers."},
        {"-H", "--cellSize", "cell_size", V, true, none, nullptr, "Cell size."},
        {"-use_dev_partition", "--use_dev_partition", "use_dev_part", F, false, none, nullptr,
         "Use DEV to train instead of TRAIN (which is used to cros-val)."},
        {"-train_dev_suffixes", "--train_dev_suffixes", "train_dev_suffixes", V, false, none, "<str, str>",
         "Comma-separated list of suffixes identifying partitions within the h5 to train and dev on"
         "The suffixes must give valid keys in the h5 when affixed to 'X' and 'Y'."
         "Example: \"_train,_dev2\""},
        {"-B", "--batchSize", "batch_size", V, false, py::int_(10), nullptr, "Batch size."},
        {"-maxcpt", "--maxCheckpoints", "max_checkpoints", V, false, none, nullptr,
         "This many most recent checkpoints to keep [All]"},
        {"-tv", "--tensorboardVerbose", "tensorboard_verbose", V, false, none, nullptr,
         "Pass this int value to tensorboard logger [0]"},
        {"-l2", "--l2RegularizerWeight", "l2_weight", V, false, none, nullptr, "L2-regularizer weight [0]"},
        {"-go", "--goValue", "go_value", V, false, go_default, nullptr, go_help},
        {"-att", "--attHeads", "attention_heads", V, false, none, nullptr,
         "Specify number of attention reader heads [Default 0 == no attention]"},
        {"-up", "--usePrevious", "use_previous", F, false, none, nullptr,
         "Train with decoder getting previous output as input [Off]."},
        {"-up_t", "--usePreviousFromT", "use_previous_t", V, false, none, nullptr,
         "As -up but start using previous from t=<value> (0-based indexing)."},
        {"-AL", "--attLayers", "att_all_layers", F, false, none, nullptr,
         "Attention will look at all input layers instead of the top [Off]."},
        {"-dropout", "--dropout", "dropout_str", V, false, none, nullptr,
         "Comma-separated list of keep probs, corresp. to {inp, state, out}"},
        {"-dropout_encdec", "--dropout_encdec", "dropout_encdec", F, false, none, nullptr,
         "Apply dropout to both the encoder and the decoder [Off]."},
        {"-infofn_exploc", "--infofn_exploc", "infofn_exploc", V, false, none, nullptr,
         "File will be created, containing full directory name pointing to the checkpoints."},
        {"-subsample_train", "--subsample_train", "subsample_train_frac", V, false, none, nullptr,
         "Subsample the trainset randomly to a fraction."},
        {"-subsample_dev", "--subsample_dev", "subsample_dev_frac", V, false, none, nullptr,
         "Subsample the devset randomly to a fraction."},
        {"-v", "--v", "verbose", F, false, none, nullptr, "Be verbose."},
    };
}

// Adds the rows in table order, which is also the order of the help output. No type is passed to
// argparse, so values arrive as text and are converted in derive_run_settings, where the error can
// name the option.
void build_parser(const Namespace& ns) {
    py::object parser = ns["argparse"].attr("ArgumentParser")(py::arg("description") = "Encoder-Decoder Autoencoder Trainer.");
    ns.bind("parser", parser);
    for (const OptionSpec& o : option_table(ns)) {
        py::dict settings;
        settings["dest"] = o.dest;
        // The store_true action takes no value and argparse rejects a metavar with it, so the
        // value settings are filled in for the other branch alone.
        if (o.takes == Takes::Flag) {
            settings["action"] = "store_true";
        } else {
            if (o.required) settings["required"] = true;
            if (o.default_value) settings["default"] = o.default_value;
            if (o.metavar != nullptr) settings["metavar"] = o.metavar;
        }
        settings["help"] = o.help;
        // The first two strings are the spellings the user can type. dest is passed explicitly
        // because argparse would otherwise derive the name from the long flag, giving inFile
        // instead of datafn.
        parser.attr("add_argument")(o.short_flag, o.long_flag, **settings);
    }
}

// ---- experiment signature and run locations ------------------------------------

void derive_partitions(const Namespace& ns) {
    // Three layers in rising priority: the TRAIN and DEV keys, the swap asked for by the flag, and
    // the explicit suffixes, which replace whatever the first two chose. Each layer sets both key
    // pairs and the description, so the signature matches the data that is read.
    py::object keys = ns["dataset_keys"];
    py::object train_x = keys.attr("TRAINSET_X_KEY"), train_y = keys.attr("TRAINSET_Y_KEY");
    py::object dev_x = keys.attr("DEVSET_X_KEY"), dev_y = keys.attr("DEVSET_Y_KEY");
    // Each pair is (input key, target key). read_feature_file and refuse_empty_partition index it
    // with 0 and 1, so the order must stay.
    ns.bind("what_to_train_on", py::make_tuple(train_x, train_y));
    ns.bind("what_to_validate_on", py::make_tuple(dev_x, dev_y));
    ns.bind("train_partition_descr", py::str(""));
    if (truthy(ns.option("use_dev_part"))) {
        ns.bind("what_to_train_on", py::make_tuple(dev_x, dev_y));
        ns.bind("what_to_validate_on", py::make_tuple(train_x, train_y));
        ns.bind("train_partition_descr", py::str("_trOnDev"));
        print_line(py::str("INFO: Will train on DEV partition!"));
    }
    if (ns.given("train_dev_suffixes")) {
        py::list parts;
        for (py::handle part : ns.option("train_dev_suffixes").attr("split")(",")) parts.append(part.attr("strip")());
        // Exactly two names are bound here, the training suffix first. For "_train, _dev2" the
        // strip above yields "_train" and "_dev2".
        auto [trsuffix, devsuffix] = pyext::unpack_pair(parts);
        ns.bind("trsuffix", trsuffix);
        ns.bind("devsuffix", devsuffix);
        py::str x("X"), y("Y");
        // The suffix is appended to the bare letters: "_train,_dev2" trains on X_train and Y_train
        // and validates on X_dev2 and Y_dev2.
        ns.bind("what_to_train_on", py::make_tuple(x + trsuffix, y + trsuffix));
        ns.bind("what_to_validate_on", py::make_tuple(x + devsuffix, y + devsuffix));
        // Drops the first character, normally the underscore, before capitalising: "_train" gives
        // "_trOnTrain". Python's capitalize also lowers the remaining letters, so "_devB" gives
        // "_trOnDevb".
        py::object rest = trsuffix[pyext::slice_from(py::int_(1))];
        ns.bind("train_partition_descr", py::str("_trOn") + rest.attr("capitalize")());
        print_line(py::str("INFO: Will train/dev on ") + trsuffix + py::str("/") + devsuffix + py::str(" "));
    }
}

// Reads attention_heads, so it has to run after that name is bound. Without -dropout it leaves
// None and an empty description, and build_model then takes 1.0 for all three probabilities.
void derive_dropout(const Namespace& ns) {
    ns.bind("dropout_keep_probs", py::none());
    ns.bind("dropout_descr", py::str(""));
    if (!ns.given("dropout_str")) return;
    if (!ns["attention_heads"].is_none())
        pyext::raise(PyExc_NotImplementedError, "ERROR: Dropout not implemented for Attention EncDec!");
    py::object text = ns.option("dropout_str");
    py::list probs;
    for (py::handle part : text.attr("split")(",")) probs.append(float_option(part, "-dropout"));
    ns.bind("dropout_keep_probs", probs);
    // build_model takes the entries by position as input, state and output probability, so any
    // other length is refused here.
    if (py::len(probs) != 3)
        pyext::raise(PyExc_ValueError, "ERROR: Dropout keep probs must come in threes. (\"" +
                                           std::string(py::str(text)) + "\"");
    // The description uses the text as typed, not the parsed numbers: "0.9,1.0,0.8" gives
    // "DrOut0.9_1.0_0.8", while "0.90,1.0,0.8" names a different experiment.
    py::str kind(truthy(ns.option("dropout_encdec")) ? "DrOutEncDec" : "DrOut");
    ns.bind("dropout_descr", kind + text.attr("replace")(",", "_"));
}

// Keeps two forms of the same list: integers for the model and a joined text for the signature.
// "10,2,10" becomes [10, 2, 10] and "Compr10_2_10".
void derive_compressor(const Namespace& ns) {
    ns.bind("compress_ls", py::none());
    ns.bind("compress_descr", py::str(""));
    if (!ns.given("compress_layers")) return;
    py::list sizes, texts;
    for (py::handle part : ns.option("compress_layers").attr("split")(",")) sizes.append(int_option(part, "-compress"));
    // The texts are made from the parsed integers because Python's join accepts strings alone, and
    // so that the signature shows the sizes really used.
    for (py::handle size : sizes) texts.append(py::str(size));
    ns.bind("compress_ls", sizes);
    ns.bind("compress_descr", percent("Compr%s", py::make_tuple(py::str("_").attr("join")(texts))));
}

// An absent option and an explicit zero stay apart in the folder name: "noL2" against "L20.0000".
// A weight of 0.01 gives "L20.0100", where the 2 belongs to the label.
py::str signature_l2_piece(const Namespace& ns) {
    if (!ns.given("l2_weight")) return py::str("noL2");
    // NaN or a negative weight would silently mean no regulariser at all.
    return percent("L2%.4f", py::make_tuple(finite_float_option(ns.option("l2_weight"), "-l2", Least::zero)));
}

// Two heads give "Att2", or "AttAL2" when all layers are attended to. A request for zero heads was
// already turned into None, so it names the same experiment as no request.
py::str signature_attention_piece(const Namespace& ns) {
    py::object heads = ns["attention_heads"];
    if (heads.is_none()) return py::str("");
    return py::str(std::string("Att") + (truthy(ns["att_all_layers"]) ? "AL" : "") + std::string(py::str(heads)));
}

// A start below 1 adds no number, so -up and -up_t 0 both give "UsePrev", while -up_t 3 gives
// "UsePrevt3".
py::str signature_use_previous_piece(const Namespace& ns) {
    if (!truthy(ns["dec_use_previous"])) return py::str("");
    py::object from_t = ns["dec_use_previous_t"];
    py::object start = from_t < py::int_(1) ? py::str("") : percent("t%d", py::make_tuple(from_t));
    return percent("UsePrev%s", py::make_tuple(start));
}

// Joins the pieces in a fixed order; changing it changes the folder names of existing experiments.
// Cell size 64, one layer and otherwise default values give "exp_lr0.0010_LS64x1noL2B10". The
// number of epochs, the go value and the dev fraction are not part of it, so runs that differ in
// those alone share their folders.
void derive_experiment_signature(const Namespace& ns) {
    std::vector<py::object> pieces = {
        py::str(ns["exp_pref"]),
        ns["subsample_descr"],
        py::str("lr"),
        percent("%.4f", py::make_tuple(ns["learning_rate"])),
        py::str("_LS"),
        py::str(ns["cell_size"]),
        py::str("x"),
        py::str(ns["num_layers"]),
        ns["compress_descr"],
        signature_l2_piece(ns),
        signature_attention_piece(ns),
        signature_use_previous_piece(ns),
        py::str("B"),
        py::str(ns["batch_size"]),
        ns["train_partition_descr"],
        ns["dropout_descr"],
    };
    py::object exp_id = py::str("");
    for (const py::object& piece : pieces) exp_id = exp_id + piece;
    ns.bind("exp_id", exp_id);
}

void write_trainer_info_file(const Namespace& ns) {
    // Runs before the folders exist, so the file names the locations the run is going to use.
    py::object path = ns.option("infofn_exploc");
    print_line(py::str("INFO: Logging checkpoint and tensorboard location info to file: ") + path);
    // Written whole or not at all, replacing an earlier file of that name.
    pyext::write_text_atomically(path, [&](py::handle file) {
        file.attr("write")(percent("Rundir=%s\n", py::make_tuple(ns["run_dir"])));
        // tensorboard_dir was given a closing slash earlier, which is why the two parts can be
        // joined without a separator.
        file.attr("write")(percent("Logdir=%s\n", py::make_tuple(ns["tensorboard_dir"] + ns["log_id"])));
    }, "-infofn_exploc");
}

// The files TensorFlow writes for one checkpoint prefix when the data is in a single shard. The
// pattern in refuse_checkpoints_over_inputs spells out the same endings, so the two must be
// changed together.
const char* const kCheckpointSuffixes[] = {".index", ".meta", ".data-00000-of-00001"};

// What the run reads: the feature file and the checkpoint it goes on from.
std::vector<pyext::InputFile> run_inputs(const Namespace& ns) {
    // The feature file must stay first: refuse_checkpoints_over_inputs takes the first entry as
    // the feature file and all later ones as parts of the -m checkpoint.
    std::vector<pyext::InputFile> inputs{{ns["datafn"], "the feature file (-i)"}};
    py::object prefix = ns["load_model_fn"];
    // Both None and an empty prefix add no checkpoint files, the same test restore_model uses to
    // decide whether to load.
    if (truthy(prefix))
        for (const char* suffix : kCheckpointSuffixes)
            inputs.push_back({prefix + py::str(suffix), "a checkpoint file (-m)"});
    return inputs;
}

// The model saves its checkpoints beside the run's folder, as
// "<run_dir>-<step>" files and a state file "checkpoint", each replaced when
// it exists: none of those there may be an input. The -m checkpoint itself
// may lie there (training goes on in its own run folder): the saves go to
// later steps, so only the feature file is checked against its files.
void refuse_checkpoints_over_inputs(const Namespace& ns, const std::vector<pyext::InputFile>& inputs) {
    py::object path = ns["os"].attr("path");
    // run_dir ends in "/checkpoints", so the folder looked at is the experiment's own and the stem
    // below is "checkpoints".
    py::object folder = path.attr("dirname")(ns["run_dir"]);
    // A folder that does not exist yet holds nothing a save could replace, and listdir would raise
    // on it.
    if (!truthy(path.attr("isdir")(folder))) return;
    std::string stem = py::str(path.attr("basename")(ns["run_dir"]));
    // Used with regex_match, so the whole remainder has to fit: "120.index" does, "120.index.bak"
    // does not.
    static const std::regex saved_name("[0-9]+(\\.index|\\.meta|\\.data-00000-of-00001)");
    // A list of one, copied from the front of the inputs, for the case where the entry is itself
    // part of the checkpoint the run continues from.
    const std::vector<pyext::InputFile> feature_file(inputs.begin(), inputs.begin() + 1);
    for (py::handle entry : ns["os"].attr("listdir")(folder)) {
        std::string name = py::str(entry);
        // For the stem "checkpoints" the first 12 characters must be "checkpoints-"; what follows
        // them, such as "120.index", goes to the pattern. The length test ensures at least one
        // character is left to match.
        bool saved = name.size() > stem.size() + 1 && name.compare(0, stem.size() + 1, stem + "-") == 0 &&
                     std::regex_match(name.substr(stem.size() + 1), saved_name);
        if (!saved && name != "checkpoint") continue;
        py::object file = path.attr("join")(folder, entry);
        // Its own name (the folders on the way resolved, not the entry itself).
        auto place = [&](py::handle named) {
            // Making the path absolute first lets a relative -m compare equal to the joined path
            // of the listed entry. A link standing in for a checkpoint file keeps its own name, so
            // it is not mistaken for its target.
            return path.attr("join")(path.attr("realpath")(path.attr("dirname")(path.attr("abspath")(named))),
                                     path.attr("basename")(named));
        };
        bool going_on_from = false;
        // Starts at 1 to skip the feature file. Without -m the loop does not run, and the entry is
        // checked against the full list, which then holds the feature file alone.
        for (size_t i = 1; i < inputs.size(); ++i)
            going_on_from = going_on_from || place(file).equal(place(inputs[i].path));
        pyext::refuse_output_over_input(file, "a checkpoint file of the run (-rd)", going_on_from ? feature_file : inputs);
    }
}

// What the run writes is checked before any data is read or any folder made:
// the base folders as given and the run's own folders inside them, the
// Trainer info file, which is replaced by a rename, and the checkpoint files
// it replaces; none of its outputs may be one of its inputs.
void refuse_unusable_outputs(const Namespace& ns) {
    // The option holds the base folder as typed; the bound run_dir holds the path derived from it
    // with the signature. Both are checked, and so are the two log locations, which is why this
    // step needs exp_id and log_id to be bound already.
    pyext::refuse_non_folder(ns.option("run_dir"), "-rd");
    pyext::refuse_non_folder(ns["run_dir"], "-rd");
    pyext::refuse_non_folder(ns.option("log_dir"), "-ld");
    pyext::refuse_non_folder(ns["tensorboard_dir"] + ns["log_id"], "-ld");
    std::vector<pyext::InputFile> inputs = run_inputs(ns);
    if (ns.given("infofn_exploc")) {
        pyext::refuse_unreplaceable_file(ns.option("infofn_exploc"), "-infofn_exploc");
        pyext::refuse_output_over_input(ns.option("infofn_exploc"), "the Trainer info file (-infofn_exploc)", inputs);
    }
    refuse_checkpoints_over_inputs(ns, inputs);
}

// The checkpoint to continue from is read whole: a FIFO among its files
// would block the run once its folders are made.
void refuse_special_checkpoint_files(const Namespace& ns) {
    py::object prefix = ns["load_model_fn"];
    if (!truthy(prefix)) return;
    for (const char* suffix : kCheckpointSuffixes)
        pyext::refuse_special_file(prefix + py::str(suffix), "a checkpoint file (-m)");
}

// Converts the options in dependency order: first the values the signature is made of, then the
// signature, then the paths built from it, and last the checks on those paths. A new setting that
// belongs in the experiment name has to be bound before derive_experiment_signature is called.
void derive_run_settings(const Namespace& ns) {
    // Called without arguments, argparse reads sys.argv. On a usage error or a help request it
    // raises SystemExit, which ends the run at this point.
    ns.bind("args", ns["parser"].attr("parse_args")());

    ns.bind("num_epochs", count_option(ns.option("num_epochs"), "-e", 0));
    ns.bind("datafn", ns.option("datafn"));
    ns.bind("exp_pref", ns.option("exp_pref"));
    ns.bind("batch_size", count_option(ns.option("batch_size"), "-B", 1));
    ns.bind("cell_size", count_option(ns.option("cell_size"), "-H", 1));

    ns.bind("go_value", finite_float_option(ns.option("go_value"), "-go"));
    // The default arrives as -1.0 and is compared by value with the integer -1, so the message
    // stays away unless another number was chosen.
    if (ns["go_value"].not_equal(ns["DEFAULT_GO_VALUE"]))
        print_line(percent("INFO: Using non-default go value of %f", py::make_tuple(ns["go_value"])));

    derive_partitions(ns);

    // A rate of 0 learns nothing, a negative one climbs the loss.
    ns.bind("learning_rate", finite_float_option(ns.option("lr"), "-lr", Least::above_zero));

    ns.bind("num_layers", count_option(ns.option("num_layers"), "-nl", 1));
    ns.bind("dec_use_previous", ns.option("use_previous"));
    // Zero means using previous output from the first step on, which is what -up alone asks for.
    ns.bind("dec_use_previous_t", py::int_(0));
    if (ns.given("use_previous_t")) {
        ns.bind("dec_use_previous_t", int_option(ns.option("use_previous_t"), "-up_t"));
        // Giving a start step implies -up, even when the start is 0, so the user need not pass
        // both.
        ns.bind("dec_use_previous", py::bool_(true));
    }

    py::object heads = py::none();
    if (ns.given("attention_heads")) {
        py::object asked = int_option(ns.option("attention_heads"), "-att");
        // Zero or negative requests leave None in place, so later code has one way to express "no
        // attention": derive_dropout tests for None, and build_model tests truthiness.
        if (asked > py::int_(0)) heads = asked;
    }
    ns.bind("attention_heads", heads);
    // With a single layer the top layer is all there is, so the flag is dropped. This also keeps
    // "AL" out of the signature of a one-layer run.
    ns.bind("att_all_layers",
            py::bool_(ns["num_layers"] > py::int_(1) && truthy(ns.option("att_all_layers"))));

    // Has to follow the binding of attention_heads, which it reads to refuse dropout combined with
    // attention.
    derive_dropout(ns);
    derive_compressor(ns);

    ns.bind("subsample_descr", py::str(""));
    // A fraction of 0.25 gives "TrSubsamp0.25". Only the training fraction enters the experiment
    // name.
    if (ns.given("subsample_train_frac"))
        ns.bind("subsample_descr", percent("TrSubsamp%.2f", py::make_tuple(finite_float_option(
                                                                   ns.option("subsample_train_frac"), "-subsample_train"))));
    // The dev fraction is used only once the data is read; a value that can
    // give no sample count is refused now, before the Trainer info file.
    if (ns.given("subsample_dev_frac")) finite_float_option(ns.option("subsample_dev_frac"), "-subsample_dev");

    // Every name it reads must be bound by now; a missing one raises AttributeError.
    derive_experiment_signature(ns);
    // With the base "runs" and the id "exp_A" this gives "runs/exp_A/checkpoints". The name is
    // replaced by a derived path here, while the base stays readable through the option.
    ns.bind("run_dir", py::str(ns.option("run_dir")) + py::str("/") + ns["exp_id"] + py::str("/checkpoints"));

    ns.bind("max_checkpoints",
            ns.given("max_checkpoints") ? count_option(ns.option("max_checkpoints"), "-maxcpt", 0) : py::object(py::none()));

    py::object log_base = ns.option("log_dir");
    // Later steps append log_id directly, so "logs" must become "logs/"; without the slash the id
    // would run into the folder name.
    if (!truthy(log_base.attr("endswith")("/"))) log_base = log_base + py::str("/");
    ns.bind("tensorboard_dir", log_base);

    ns.bind("tensorboard_verbose", py::int_(0));
    if (ns.given("tensorboard_verbose")) {
        py::object verbosity = int_option(ns.option("tensorboard_verbose"), "-tv");
        // Values above 4 are lowered with a warning rather than refused; 7 becomes 4. The message
        // is printed first so that it shows the number asked for.
        if (verbosity > py::int_(4)) {
            print_line(percent("\n\nWARNING: capping -tv value %d to 4 - max. supported by tflearn\n\n", py::make_tuple(verbosity)));
            verbosity = py::int_(4);
        }
        ns.bind("tensorboard_verbose", verbosity);
    }

    // The same text names the log folder and is passed to the training call as the run id, so the
    // two have to stay equal.
    ns.bind("log_id", ns["exp_id"]);
    ns.bind("load_model_fn", ns.given("mdlfn") ? ns.option("mdlfn") : py::object(py::none()));

    // Both checks need the final paths and load_model_fn, and both come before the info file is
    // written, so a refused run leaves an earlier info file as it was.
    refuse_unusable_outputs(ns);
    refuse_special_checkpoint_files(ns);
    if (ns.given("infofn_exploc")) write_trainer_info_file(ns);
}

// ---- training data -----------------------------------------------------------------

py::object stored_shape(py::handle file, py::handle key, const char* what) {
    // h5py gives the shape from the dataset's metadata, so a wrong layout is found before the
    // whole array is loaded.
    py::object shape = file[key].attr("shape");
    // The shape goes into a one-element tuple for the message, because a bare tuple would be
    // spread over the format's single placeholder.
    if (py::len(shape) != 3)
        pyext::raise(PyExc_RuntimeError,
                     percent((std::string("ERROR: ") + what + " data expected to be a 3d-tensor (found %s).").c_str(),
                             py::make_tuple(shape)));
    return shape;
}

// A partition without samples trains or validates nothing: the model would
// fail on it only once the run's folders are made.
void refuse_empty_partition(const Namespace& ns, py::handle partition, const char* which) {
    // Builds the bound names from the two parts, X_train and Y_train or X_dev and Y_dev, so it can
    // run only after read_feature_file has bound the arrays.
    for (const char* name : {"X", "Y"}) {
        py::object shape = ns[(std::string(name) + "_" + which).c_str()].attr("shape");
        // The length test comes first because a scalar dataset has the shape () and indexing it
        // would raise. The dev arrays have not been through stored_shape, so this can occur.
        if (py::len(shape) > 0 && py::int_(0).equal(shape[py::int_(0)]))
            pyext::raise_with(PyExc_RuntimeError,
                              py::make_tuple(py::str("ERROR: The {} set of the feature file (-i) {!r} is empty: its "
                                                     "dataset {!r} holds no sample. Nothing was trained.")
                                                 .format(which, ns["datafn"], partition[py::int_(name[0] == 'Y')])));
    }
}

// The parsed description goes back through the reference instead of being bound here;
// load_training_data binds it as raw_input_def after the subsampling.
void read_feature_file(const Namespace& ns, py::object& description) {
    py::object opened = pyext::open_hdf5_for_reading(ns["h5py"], ns["datafn"], "the feature file (-i)");
    pyext::with_context(opened, [&](py::handle file) {
        print_line(percent("INFO: Loading data from %s", py::make_tuple(ns["datafn"])));
        py::object train = ns["what_to_train_on"], validate = ns["what_to_validate_on"];
        // The training shapes are checked and kept before any array is loaded. Their first entry
        // is the full sample count; the later steps use the second entry, which subsampling does
        // not change.
        ns.bind("X_train_dims", stored_shape(file, train[py::int_(0)], "input"));
        ns.bind("Y_train_dims", stored_shape(file, train[py::int_(1)], "target"));
        py::tuple whole;  // `dataset[()]` reads all of it
        // Indexing with the empty tuple copies the dataset into memory, so the arrays stay usable
        // after the file is closed at the end of this block.
        ns.bind("X_train", file[train[py::int_(0)]][whole]);
        ns.bind("Y_train", file[train[py::int_(1)]][whole]);
        ns.bind("X_dev", file[validate[py::int_(0)]][whole]);
        ns.bind("Y_dev", file[validate[py::int_(1)]][whole]);
        // The description is stored as JSON text under one fixed key, and it is read from there
        // whichever partition is trained on.
        description = ns["json"].attr("loads")(file[ns["dataset_keys"].attr("TRAINSET_DESCR_KEY")][whole]);
    });
    // Run outside the block, on the arrays in memory, so the file is already closed if one of
    // these raises.
    refuse_empty_partition(ns, ns["what_to_train_on"], "train");
    refuse_empty_partition(ns, ns["what_to_validate_on"], "dev");
}

// Tells subsample which module-level names to read and rebind, so one function serves both sets.
// flag is the spelling for error messages, fraction_option the dest to look up.
struct Partition {
    const char* flag;
    const char* x;
    const char* y;
    const char* fraction_option;
    const char* count_name;
    const char* kept_name;
    const char* label;
};

// The process-wide generator is never seeded here: every run draws another subset.
void subsample(const Namespace& ns, const Partition& p) {
    // Without the option the arrays keep all samples in file order, and the count names are not
    // bound at all.
    if (!ns.given(p.fraction_option)) return;
    py::object fraction = finite_float_option(ns.option(p.fraction_option), p.flag);
    py::object count = ns[p.x].attr("shape")[py::int_(0)];
    ns.bind(p.count_name, count);
    // The product is cut to a whole number: 0.25 of 10 samples is 2.5 and keeps 2, while 0.04 of
    // 10 is 0.4 and keeps none, which ends in the error below.
    ns.bind(p.kept_name, to_int(fraction * count));
    // numpy shuffles in place, so the indices have to be in a mutable list; a range cannot be
    // shuffled.
    py::list idx = pyext::new_list(builtin("range")(count));
    ns.bind("idx", idx);
    ns["np"].attr("random").attr("shuffle")(idx);
    // The first entries of the shuffled list form a random subset without repeats, in shuffled
    // order.
    ns.bind("subidx", idx[pyext::slice_between(py::none(), ns[p.kept_name])]);
    // The same index list picks from the inputs here and the targets below, which keeps each input
    // paired with its target. Drawing a new list for the targets would break the pairs.
    ns.bind(p.x, ns[p.x][ns["subidx"]]);
    ns.bind(p.y, ns[p.y][ns["subidx"]]);
    print_line(percent((std::string("INFO Randomly subsampled ") + p.label + " set from %d to %d samples (fraction %.3f)").c_str(),
                  py::make_tuple(count, ns[p.kept_name], fraction)));
    // The model cannot train or validate on no sample; left to it, it fails
    // with a reduction error that names nothing.
    if (py::len(ns["subidx"]) == 0)
        pyext::raise_with(PyExc_ValueError,
                          py::make_tuple(py::str("ERROR: {} {} keeps none of the {} samples of the {} set; the "
                                                 "trainer needs at least one. Nothing was trained.")
                                             .format(p.flag, ns.option(p.fraction_option), count,
                                                     py::str(p.label).attr("lower")())));
}

void load_training_data(const Namespace& ns) {
    py::object description;
    read_feature_file(ns, description);
    // The dev set draws from the random generator first, then the training set. Both use the names
    // idx and subidx, so after two draws these hold the training indices.
    subsample(ns, {"-subsample_dev", "X_dev", "Y_dev", "subsample_dev_frac", "ndev", "ndevsub", "DEV"});
    subsample(ns, {"-subsample_train", "X_train", "Y_train", "subsample_train_frac", "ntrain", "nsub", "TRAIN"});
    ns.bind("raw_input_def", description);
    // Axis 1 of the (samples, steps, features) layout is the sequence length, fixed when the graph
    // is built.
    ns.bind("raw_inp_seq_len", ns["X_train_dims"][py::int_(1)]);
    ns.bind("raw_out_seq_len", ns["Y_train_dims"][py::int_(1)]);
}

// A run that fails leaves none of the folders it made behind empty.
void prepare_run_directories(const Namespace& ns, pyext::MadeFolders& made) {
    py::object os = ns["os"];
    py::object run_dir = ns["run_dir"];
    // An existing folder is used as it is and not registered with made, so the cleanup after a
    // failure concerns folders this run created.
    if (truthy(os.attr("path").attr("exists")(run_dir))) {
        print_line(percent("INFO: Using existing dir \"%s\"", py::make_tuple(run_dir)));
    } else {
        print_line(percent("INFO: Creating run dir: \"%s\"", py::make_tuple(run_dir)));
        made.make(run_dir);
    }
    py::object log_dir = ns["tensorboard_dir"] + ns["log_id"];
    // This is the experiment's own log folder, named by the id that is later passed as run_id.
    if (!truthy(os.attr("path").attr("exists")(log_dir))) made.make(log_dir);
}

// ---- training run ---------------------------------------------------------------------

void build_model(const Namespace& ns) {
    ns.bind("model_ref", ns["dornvale"]);
    ns.bind("seq2seq_model_type", py::str(truthy(ns["attention_heads"]) ? "attention_rnn" : "basic_rnn"));
    // Dropout replaces the plain type chosen above. It cannot hide an attention model, because
    // derive_dropout has already refused that combination.
    if (!ns["dropout_keep_probs"].is_none()) ns.bind("seq2seq_model_type", py::str("basic_rnn_with_vardropout"));
    // In "predict" mode the decoder is fed its own previous output, which is what the -up options
    // ask for during training; otherwise it gets the targets.
    ns.bind("train_mode", py::str(truthy(ns["dec_use_previous"]) ? "predict" : "train"));

    py::dict settings;
    settings["verbose"] = py::bool_(truthy(ns.option("verbose")));
    settings["l2_weight"] = ns.option("l2_weight");
    settings["go_value"] = ns["go_value"];
    settings["seq2seq_model"] = ns["seq2seq_model_type"];
    settings["num_att_heads"] = ns["attention_heads"];
    settings["att_look_at_all_layers"] = ns["att_all_layers"];
    settings["hidden_state_ae_layers"] = ns["compress_ls"];
    // The lengths come from the stored training data, so the dev arrays must have the same
    // sequence lengths to fit the graph.
    settings["out_seq_len"] = ns["raw_out_seq_len"];
    ns.bind("rmdl", ns["model_ref"](ns["raw_inp_seq_len"], ns["raw_input_def"], **settings));

    py::object probs = ns["dropout_keep_probs"];
    const char* keep_names[] = {"input_keep_prob", "state_keep_prob", "output_keep_prob"};
    // A keep probability of 1.0 drops nothing, so the graph call below can pass all three values
    // whether or not dropout was asked for. The length check in derive_dropout makes the indices 0
    // to 2 valid.
    for (int i = 0; i < 3; ++i) ns.bind(keep_names[i], probs.is_none() ? py::object(py::float_(1.0)) : probs[py::int_(i)]);

    py::dict graph_settings;
    graph_settings["num_layers"] = ns["num_layers"];
    graph_settings["cell_size"] = ns["cell_size"];
    // Serves as a filename prefix for the saves as well as a folder, which is why the files land
    // beside the folder with a step number attached.
    graph_settings["checkpoint_path"] = ns["run_dir"];
    graph_settings["learning_rate"] = ns["learning_rate"];
    graph_settings["tensorboard_verbose"] = ns["tensorboard_verbose"];
    graph_settings["max_checkpoints"] = ns["max_checkpoints"];
    // The base log folder goes in without the experiment id; train supplies the id separately as
    // run_id.
    graph_settings["tensorboard_dir"] = ns["tensorboard_dir"];
    graph_settings["use_previous_from_t"] = ns["dec_use_previous_t"];
    graph_settings["input_keep_prob"] = ns["input_keep_prob"];
    graph_settings["state_keep_prob"] = ns["state_keep_prob"];
    graph_settings["output_keep_prob"] = ns["output_keep_prob"];
    graph_settings["apply_encoder_dropout"] = ns.option("dropout_encdec");
    // The model wrapper and its graph are both kept, because restore_model has to enter this same
    // graph before loading weights.
    auto [seq_model, graph] = pyext::unpack_pair(ns["rmdl"].attr("get_model_graph")(ns["train_mode"], **graph_settings));
    ns.bind("seq_model", seq_model);
    ns.bind("graph", graph);
}

void restore_model(const Namespace& ns) {
    py::object start = ns["load_model_fn"];
    if (!truthy(start)) return;
    // TensorFlow looks up variables in the current default graph, so loading outside this context
    // could address a different graph from the one just built.
    pyext::with_context(ns["graph"].attr("as_default")(), [&](py::handle) {
        ns["seq_model"].attr("load")(start);
        print_line(percent("INFO: loading pre-existing model from %s", py::make_tuple(start)));
    });
}

void print_banner(const Namespace& ns) {
    print_line(percent("\n=================================\nINFO: Starting training. Parameters as follows:\n"
                  "Cellsize=%d\nNumLayers=%d\nBatchsize=%d\nNum epochs=%d\nLearning rate=%f",
                  py::make_tuple(to_int(ns["cell_size"]), to_int(ns["num_layers"]), to_int(ns["batch_size"]),
                                 to_int(ns["num_epochs"]), ns["learning_rate"])));
    py::object probs = ns["dropout_keep_probs"];
    if (!probs.is_none()) {
        // Python's join accepts strings alone, so the probabilities are converted one by one.
        py::list texts;
        for (py::handle p : probs) texts.append(py::str(p));
        print_line(percent("Dropout ACTIVE with pkeep = {%s}", py::make_tuple(py::str(",").attr("join")(texts))));
    }
    if (!ns["load_model_fn"].is_none()) print_line(percent("Starting point=%s", py::make_tuple(ns["load_model_fn"])));
    // Tests the option rather than the bound name, because None there stands for no limit and has
    // no number to print.
    if (ns.given("max_checkpoints"))
        print_line(percent("Will only keep most recent %d checkpoints (per option)",
                      py::make_tuple(to_int(ns.option("max_checkpoints")))));
    if (!ns["compress_ls"].is_none())
        print_line(percent("Compress network active (sizes=%s)", py::make_tuple(ns["compress_descr"])));
    print_line(py::str("\n"));
}

void make_feeds(const Namespace& ns) {
    // The bound method is fetched once and used for all four arrays.
    py::object feed_list = ns["rmdl"].attr("create_input_feed_list");
    py::object descr = ns["raw_input_def"];
    // Inputs and targets are split by the same description, so all four feeds have their parts in
    // the same order and can be joined in placeholder_order.
    ns.bind("raw_x_train_feed", feed_list(descr, ns["X_train"]));
    ns.bind("raw_x_dev_feed", feed_list(descr, ns["X_dev"]));
    ns.bind("raw_y_train_feed", feed_list(descr, ns["Y_train"]));
    ns.bind("raw_y_dev_feed", feed_list(descr, ns["Y_dev"]));
}

// Encoder inputs, then the targets twice: as decoder inputs and as targets,
// the order of the model's placeholders.
py::object placeholder_order(py::handle inputs, py::handle targets) { return inputs + targets + targets; }

// The model dir above is the folder of the checkpoints; the packager needs
// one checkpoint's prefix, so the last one saved is named (when the model
// object tells which, and its index is on disk). A loss that is not finite
// means the weights diverged: the checkpoints embed nothing usable.
void report_checkpoint_and_loss(const Namespace& ns) {
    py::object model = ns["seq_model"];
    py::object saved = pyext::attribute_or_null(model, "checkpoints");
    // Covers three cases in turn: no such attribute, an attribute that is None, and an empty list.
    // Each means that no checkpoint can be named, and the line is left out.
    if (saved && !saved.is_none() && py::len(saved) > 0) {
        py::object prefix = saved[py::int_(-1)];
        // A prefix is not a file itself, so the check is on the index file that belongs to it.
        if (truthy(ns["os"].attr("path").attr("isfile")(prefix + py::str(".index"))))
            print_line(py::str("INFO: Checkpoint prefix to package (trelling -modelfn): ") + py::str(prefix));
    }
    for (const char* which : {"loss", "val_loss"}) {
        py::object loss = pyext::attribute_or_null(model, which);
        // A loss that is missing, None or finite is passed over, so the warning needs an actual
        // NaN or infinite value.
        if (!loss || loss.is_none() || truthy(ns["np"].attr("isfinite")(loss))) continue;
        print_line(percent("WARN: The training ended with a %s of %s, not a finite number: the model diverged and its "
                           "checkpoints are no usable embedder. Train again with a lower learning rate (-lr).",
                           py::make_tuple(py::str(which), loss)));
        // One warning is enough: when the training loss is already not finite, the validation loss
        // is not reported as well.
        break;
    }
}

// The targets are fed through placeholders as part of the inputs, so the separate target argument
// is None for training and an empty list for validation.
void train(const Namespace& ns) {
    py::object inputs = placeholder_order(ns["raw_x_train_feed"], ns["raw_y_train_feed"]);
    py::object validation = py::make_tuple(placeholder_order(ns["raw_x_dev_feed"], ns["raw_y_dev_feed"]), py::list());
    // Blocks until all epochs are done. Samples are taken in array order because shuffle is off;
    // with subsampling that is the shuffled order of the chosen indices.
    ns["seq_model"].attr("fit")(inputs, py::none(), py::arg("n_epoch") = ns["num_epochs"], py::arg("shuffle") = false,
                                py::arg("validation_set") = validation, py::arg("show_metric") = true,
                                py::arg("batch_size") = ns["batch_size"], py::arg("run_id") = ns["log_id"]);
    print_line(py::str("INFO: Training completed. Locations:\nModel dir = ") + py::str(ns["run_dir"]) +
          py::str("\nLog dir = ") + py::str(ns["tensorboard_dir"]));
    // Comes after fit because the last checkpoint and the losses are known only then.
    report_checkpoint_and_loss(ns);
}

}  // namespace

// Importing the module runs the command from start to end, and an exception from any step makes
// the import fail. The first four calls read and check without making run folders; each later step
// uses names bound by the ones before it.
PYEXT_MODULE(halverin, "\nCommand-line trainer of the autoencoder embedder used in the IA pipeline.\n") {
    Namespace ns(m);
    import_dependencies(ns);
    build_parser(ns);
    derive_run_settings(ns);
    load_training_data(ns);
    // Declared outside the try block so that the handler can still reach the record of created
    // folders.
    pyext::MadeFolders made;
    try {
        prepare_run_directories(ns, made);
        build_model(ns);
        restore_model(ns);
        print_banner(ns);
        make_feeds(ns);
        train(ns);
    } catch (...) {
        // Folders that already hold checkpoints or logs are kept, so the results of a run that
        // stopped halfway survive. The exception then goes on to the importer unchanged.
        made.remove_empty();
        throw;
    }
}
