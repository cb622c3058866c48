/*
 * Compares the broadcast, reduction and product functions with a plain model of them kept in this
 * file. A reader turns the input into arguments; rule functions predict the error message, and
 * simple loops compute the expected result. Each call runs inside thrown, where an empty string
 * stands for a normal return, and results are compared only in that case. Operands are copied
 * before the call and compared with the copies after it. The order in which bytes are read fixes
 * what a saved input means, so changing it changes every stored case.
 */
#include "core/matrix.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/matmul.hpp"
#include "linalg/reduce.hpp"

#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

// libFuzzer target. The input bytes pick an operation, the shapes (0 to 9 on a side), the
// contents and a mode word: a valid word, a case variant, one with a blank before or after,
// the empty word or raw bytes. Each call must either return the result its rules give, of the
// right shape, or throw exactly the one message they give for those arguments, and leave its
// operands bit for bit as they were. Anything else aborts with a description.

using utils::Matrix;
using utils::Vector;

namespace {

// Reads the input front to back; past the end every byte is 0.
struct reader {
    // Borrowed, not owned: the input buffer must outlive the reader.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

constexpr float infinity = std::numeric_limits<float>::infinity();
const float quiet_nan = std::numeric_limits<float>::quiet_NaN();
const float tiny = std::numeric_limits<float>::denorm_min();
const float largest = std::numeric_limits<float>::max();
// For a floating type min() is the smallest positive normal value, not the most negative one.
const float smallest_normal = std::numeric_limits<float>::min();
// 2^24 is where adding 1 stops changing a float.
const float edge_values[16] = {0.0f, -0.0f, infinity, -infinity, quiet_nan, -quiet_nan, tiny, -tiny,
                               largest, -largest, smallest_normal,
                               std::numeric_limits<float>::epsilon(), 1e30f, -1e-30f, 1.0f / 3.0f,
                               16777216.0f};

// Quarters from -30 to 29.75 for most bytes, the IEEE edge values for the top sixteen.
float element(reader& in) {
    const std::uint8_t b = in.byte();
    // 0xF0 to 0xFF map to indices 0 to 15, so the table must keep sixteen entries.
    if (b >= 0xF0) return edge_values[b - 0xF0];
    // Byte 0 gives (0 - 120) * 0.25 = -30, so a matrix read past the end of the input is filled
    // with -30, not 0. Quarters are exact in float.
    return static_cast<float>(static_cast<int>(b) - 120) * 0.25f;
}

// Takes one byte per element in storage order, and none when a side is 0.
Matrix<float> matrix(reader& in, std::uint64_t rows, std::uint64_t cols) {
    Matrix<float> m(rows, cols);
    for (float& x : m.data) x = element(in);
    return m;
}

Vector<float> vector(reader& in, std::uint64_t n) {
    Vector<float> v(n);
    for (float& x : v.data) x = element(in);
    return v;
}

// Takes at least two bytes: one for the word and one for its treatment. Treatments 0, 1 and 2
// return it as it is.
std::string mode_word(reader& in) {
    static const char* const words[] = {"row", "col", "auto", "rows", "cols"};
    // The list mixes the words of all the operations, so each also meets words that are valid only
    // for another: "rows" suits max but not matsum.
    std::string word = words[in.byte() % 5];
    switch (in.byte() % 8) {
    case 3: {
        // Bit k raises letter k, so 5 turns "row" into "RoW", while 0 leaves the word valid. The
        // rules judge the finished string, so either outcome is predicted.
        const std::uint8_t flips = in.byte();
        for (std::size_t k = 0; k < word.size(); ++k)
            if (flips & (1u << k)) word[k] = static_cast<char>(word[k] - 'a' + 'A');
        return word;
    }
    // The explicit length 4 keeps the NUL in the set; without it the string would end before that
    // character. A word with a NUL appended is one character longer and must be refused.
    case 4: return word + std::string(" \t\n\0", 4)[in.byte() % 4];
    case 5: return " " + word;
    case 6: return "";
    case 7: {
        // Zero to seven arbitrary bytes, NULs included. They may happen to spell a valid word,
        // which the rules then accept.
        std::string raw(in.byte() % 8, '\0');
        for (char& c : raw) c = static_cast<char>(in.byte());
        return raw;
    }
    default: return word;
    }
}

[[noreturn]] void fail(const std::string& what) {
    // The text goes out first because abort ends the process, which libFuzzer reports as a crash.
    std::fprintf(stderr, "dispatch_fuzz: %s\n", what.c_str());
    std::abort();
}

template <typename T>
bool same(T a, T b) {
    // Any NaN matches any NaN, since which one an operation yields can depend on operand order.
    // The byte comparison below still tells -0 from +0.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_same(const Matrix<float>& actual, const Matrix<float>& expected, const char* what) {
    // Shape comes first, as 0 x 5 and 5 x 0 hold the same empty data. The size check also keeps
    // the loop below inside both vectors.
    if (actual.rows != expected.rows || actual.cols != expected.cols ||
        actual.data.size() != expected.data.size())
        fail(std::string(what) + ": shape " + std::to_string(actual.rows) + " x " +
             std::to_string(actual.cols) + ", expected " + std::to_string(expected.rows) + " x " +
             std::to_string(expected.cols));
    for (std::size_t k = 0; k < actual.data.size(); ++k)
        if (!same(actual.data[k], expected.data[k]))
            fail(std::string(what) + ": element " + std::to_string(k) + " differs");
}

void expect_same(const Vector<float>& actual, const Vector<float>& expected, const char* what) {
    if (actual.data.size() != expected.data.size())
        fail(std::string(what) + ": length " + std::to_string(actual.data.size()) + ", expected " +
             std::to_string(expected.data.size()));
    for (std::size_t k = 0; k < actual.data.size(); ++k)
        if (!same(actual.data[k], expected.data[k]))
            fail(std::string(what) + ": element " + std::to_string(k) + " differs");
}

// Bit for bit, NaN payloads included: nothing may write to an operand.
template <typename T>
void expect_untouched(const std::vector<T>& now, const std::vector<T>& before, const char* what) {
    // data() of an empty vector may be null, which memcmp must not be given even for a length of
    // 0, hence the test for empty.
    if (now.size() != before.size() ||
        (!now.empty() && std::memcmp(now.data(), before.data(), now.size() * sizeof(T)) != 0))
        fail(std::string(what) + " changed");
}

// Turns the outcome of a call into a string: what() of a std::exception, or "" when it returned.
// Other thrown types are not caught here.
template <typename Call>
std::string thrown(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

void expect_message(const std::string& actual, const std::string& expected,
                    const std::string& what) {
    // One comparison covers a wrong message, a missing throw (actual is empty) and an unexpected
    // one (expected is empty).
    if (actual != expected)
        fail(what + ": threw \"" + actual + "\", expected \"" + expected + "\"");
}

enum class op { add, subtract, divide };

// by_row means that v has one entry per column and is applied to each row; otherwise entry i goes
// to the whole of row i. v is indexed without a check, so call this only when the rule returned
// "".
Matrix<float> broadcast(const Matrix<float>& m, const Vector<float>& v, op o, bool by_row) {
    Matrix<float> out = m;
    for (std::uint64_t i = 0; i < m.rows; ++i)
        for (std::uint64_t j = 0; j < m.cols; ++j) {
            const float x = m.data[i * m.cols + j], e = v.data[by_row ? j : i];
            out.data[i * m.cols + j] = o == op::add ? x + e : o == op::subtract ? x - e : x / e;
        }
    return out;
}

// The message a dispatcher throws for these arguments, or "" and the form it picks.
std::string dispatch_rule(const std::string& name, const Matrix<float>& m, std::uint64_t length,
                          const std::string& mode, bool& by_row) {
    by_row = mode == "row";
    if (mode == "row")
        return length == m.cols ? "" : "inplace_" + name + "_rowvec: dimension mismatch";
    if (mode == "col")
        return length == m.rows ? "" : "inplace_" + name + "_colvec: dimension mismatch";
    if (mode != "auto") return name + ": undefined fault - defined method";
    // Under "auto" a square matrix is refused before the length is looked at: 3 x 3 gives this
    // message for length 5 as well as for 3.
    if (m.rows == m.cols) return name + ": too many options for dimensions";
    // For a 2 x 3 matrix, length 3 goes by row, length 2 by column, and length 5 falls through to
    // the last message.
    by_row = length == m.cols;
    if (by_row || length == m.rows) return "";
    return name + ": undefined fault - auto";
}

std::string matdiv_rule(const Matrix<float>& m, std::uint64_t length, const std::string& mode,
                        bool& by_row) {
    by_row = mode == "row";
    // The word is judged before the shape, so a bad one is an error even for an empty matrix.
    if (!by_row && mode != "col") return "matdiv: choose div by: 'row' or 'col'";
    if (m.rows == 0 || m.cols == 0) return "";
    // Only a vector that is too short is refused. A 2 x 3 matrix divided by row accepts length 3
    // or more, and the extra entries are ignored.
    return length < (by_row ? m.cols : m.rows) ? "matdiv: dimension mismatch" : "";
}

void fuzz_broadcast(reader& in, unsigned which) {
    // Declarators in one statement are evaluated left to right, so the three bytes have a fixed
    // order. Length reaches 11, past the longest side of 9.
    const std::uint64_t rows = in.byte() % 10, cols = in.byte() % 10, length = in.byte() % 12;
    const std::string mode = mode_word(in);
    Matrix<float> m = matrix(in, rows, cols);
    const Vector<float> v = vector(in, length);
    const Matrix<float> m_before = m;
    const Vector<float> v_before = v;
    Matrix<float> result;
    std::string message, expected;
    bool by_row = false;
    op o = op::add;
    const char* what = "";
    switch (which) {
    case 0:
        what = "matadd";
        expected = dispatch_rule("matadd", m, length, mode, by_row);
        message = thrown([&] { result = numerics::matadd(m, v, mode); });
        break;
    case 1:
        what = "matsubtract";
        o = op::subtract;
        expected = dispatch_rule("matsubtract", m, length, mode, by_row);
        message = thrown([&] { result = numerics::matsubtract(m, v, mode); });
        break;
    case 2:
        what = "matdiv";
        o = op::divide;
        expected = matdiv_rule(m, length, mode, by_row);
        message = thrown([&] { result = numerics::matdiv(m, v, mode); });
        break;
    default: {
        // The copying forms and the kernels: bit 0 picks the axis, bit 1 subtraction, bit 2
        // the kernel, which works on m itself.
        const unsigned form = which - 3;
        // form runs from 0 to 7. For example, 5 is binary 101: by column, addition, kernel, so
        // inplace_matadd_colvec.
        by_row = (form & 1) == 0;
        o = (form & 2) ? op::subtract : op::add;
        const bool kernel = (form & 4) != 0;
        // Indexed by the low two bits of form, so this table and the two function tables below
        // must keep the same order.
        static const char* const names[] = {"matadd_rowvec", "matadd_colvec", "matsubtract_rowvec",
                                            "matsubtract_colvec"};
        what = names[form & 3];
        // The copying forms are expected to report the kernel's name too, so both share one
        // message.
        expected = length == (by_row ? cols : rows)
                       ? ""
                       : "inplace_" + std::string(what) + ": dimension mismatch";
        if (kernel) {
            using kernel_fn = void (*)(Matrix<float>&, const Vector<float>&);
            static const kernel_fn kernels[] = {numerics::inplace_matadd_rowvec<float>,
                                                numerics::inplace_matadd_colvec<float>,
                                                numerics::inplace_matsubtract_rowvec<float>,
                                                numerics::inplace_matsubtract_colvec<float>};
            message = thrown([&] { kernels[form & 3](m, v); });
            expect_message(message, expected, std::string("inplace_") + what);
            // After a throw the matrix must be as it was before the call, not partly updated. This
            // case returns early because the checks at the end expect m unchanged.
            expect_same(m, message.empty() ? broadcast(m_before, v, o, by_row) : m_before,
                        "kernel's matrix");
            expect_untouched(v.data, v_before.data, "kernel's vector");
            return;
        }
        using form_fn = Matrix<float> (*)(const Matrix<float>&, const Vector<float>&);
        static const form_fn forms[] = {
            numerics::matadd_rowvec<float>, numerics::matadd_colvec<float>,
            numerics::matsubtract_rowvec<float>, numerics::matsubtract_colvec<float>};
        message = thrown([&] { result = forms[form & 3](m, v); });
    }
    }
    expect_message(message, expected, std::string(what) + " \"" + mode + "\"");
    if (message.empty()) expect_same(result, broadcast(m, v, o, by_row), what);
    expect_untouched(m.data, m_before.data, "matrix");
    expect_untouched(v.data, v_before.data, "vector");
    // The comparison of the data alone would not notice rows and cols being swapped.
    if (m.rows != rows || m.cols != cols) fail("matrix shape changed");
}

void fuzz_reduce(reader& in, bool sum) {
    const std::uint64_t rows = in.byte() % 10, cols = in.byte() % 10;
    const std::string mode = mode_word(in);
    Matrix<float> m = matrix(in, rows, cols);
    const Matrix<float> before = m;
    Vector<float> result;
    std::string message, expected;
    bool per_row = false;  // one entry per row
    if (sum) {
        // The two functions name their axes the opposite way: matsum gives one entry per row for
        // "col", max does so for "rows".
        per_row = mode == "col";
        expected = mode == "row" || per_row ? "" : "matsum: choose sum by: 'row' or 'col'";
        message = thrown([&] { result = numerics::matsum(m, mode); });
    } else {
        per_row = mode == "rows";
        expected = mode == "cols" || per_row ? "" : "max: choose 'rows or 'cols'";
        message = thrown([&] { result = numerics::max(m, mode); });
    }
    expect_message(message, expected, std::string(sum ? "matsum" : "max") + " \"" + mode + "\"");
    if (message.empty()) {
        Vector<float> want(per_row ? rows : cols);
        for (std::uint64_t i = 0; i < rows; ++i)
            for (std::uint64_t j = 0; j < cols; ++j) {
                float& r = want.data[per_row ? i : j];
                const float x = m.data[i * cols + j];
                // For max the order matters once NaN appears, because a comparison with NaN is
                // false and takes x: 5, NaN, 2 goes from 5 to NaN and then to 2. On a tie x wins
                // as well, so the sign of a zero follows the later element.
                r = sum ? r + x : (r > x ? r : x);
            }
        expect_same(result, want, sum ? "matsum" : "max");
    }
    expect_untouched(m.data, before.data, "matrix");
}

void fuzz_product(reader& in, unsigned which) {
    const int threads = 1 + in.byte() % 4;
    const std::uint64_t n = in.byte() % 10, m = in.byte() % 10, p = in.byte() % 10;
    // One time in four the inner sizes differ.
    const std::uint64_t inner = in.byte() % 4 == 0 ? in.byte() % 10 : m;
    const Matrix<float> a = matrix(in, n, m), b = matrix(in, inner, p);
    const Matrix<float> a_before = a, b_before = b;
    // The thread count is a process-wide setting that outlasts this call, so it is saved here and
    // put back before any check.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    Matrix<float> result;
    std::string message, expected;
    static const char* const names[] = {"matmul", "matmul_rows_omp", "matmul_collapse_omp",
                                        "matmul_auto"};
    static const char* const messages[] = {"matmul: dimension mismatch",
                                           "matmul_rows_omp: dim mismatch",
                                           "matmul_collapse_omp: dim mismatch"};
    unsigned picked = which;
    if (which == 3) {
        // Models the choice matmul_auto makes from the w output elements and t threads. With t =
        // 2, 4 x 3 gives w = 12, between 8 and 16, and picks the row version; 2 x 6 has the same w
        // but p > 4, so it picks the plain one. From w = 16 on it is the collapsed one. The choice
        // only affects the expected message, as the result must be the same in each case.
        const std::uint64_t w = n * p, t = static_cast<std::uint64_t>(threads);
        picked = w < 4 * t ? 0 : w < 8 * t ? ((n < t || p > 4) ? 0 : 1) : 2;
    }
    expected = m == inner ? "" : messages[picked];
    switch (which) {
    case 0: message = thrown([&] { result = numerics::matmul(a, b); }); break;
    case 1: message = thrown([&] { result = numerics::matmul_rows_omp(a, b); }); break;
    case 2: message = thrown([&] { result = numerics::matmul_collapse_omp(a, b); }); break;
    default: message = thrown([&] { result = numerics::matmul_auto(a, b); }); break;
    }
    omp_set_num_threads(saved);
    expect_message(message, expected, names[which]);
    if (message.empty()) {
        Matrix<float> want(n, p);
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < p; ++j) {
                // Summing in float from +0 in increasing k fixes the rounding, so a product that
                // split this sum between threads could differ. An inner size of 0 leaves +0
                // everywhere.
                float s = 0.0f;
                for (std::uint64_t k = 0; k < m; ++k) s = s + a.data[i * m + k] * b.data[k * p + j];
                want.data[i * p + j] = s;
            }
        expect_same(result, want, names[which]);
    }
    expect_untouched(a.data, a_before.data, "left operand");
    expect_untouched(b.data, b_before.data, "right operand");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reader in{data, size};
    // 17 is 11 broadcast cases, 2 reductions and 4 products; the modulus and the bounds below must
    // change together. An empty input reads as zeros and so runs matadd with "row" on a 0 x 0
    // matrix and an empty vector.
    const unsigned which = in.byte() % 17;
    if (which < 11)
        fuzz_broadcast(in, which);
    else if (which < 13)
        fuzz_reduce(in, which == 11);
    else
        fuzz_product(in, which - 13);
    return 0;
}
