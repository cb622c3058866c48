#include "nn/reduction.hpp"
#include "tests/allocation_watch.hpp"
#include "tests/thread_ranks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using neural_networks::chunk_range;
using neural_networks::chunk_rows;
using neural_networks::chunk_sums;
using neural_networks::chunk_tree;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// Leaves whose float sums depend on the order. Element k of leaf c is +-1e8 where c % 8 == k,
// else one of small[]: each small alone is lost against 1e8 (the spacing there is 8, so 1e8 + 3
// is 1e8) but any two together are not (1e8 + (3 + 2.5) is 1e8 + 8). The loss is the same at
// 1e17 in double (spacing 16) on leaf 1.
constexpr std::size_t gradient_size = 8;
const float small[] = {3.0f, 2.5f, 3.5f, 2.25f};
const double small_loss[] = {7.0, 6.0, 5.0, 7.5};

chunk_sums<float> leaf(std::size_t c) {
    chunk_sums<float> s;
    for (std::size_t k = 0; k < gradient_size; ++k) {
        const float big = (c / gradient_size + k) % 2 != 0 ? -1e8f : 1e8f;
        s.gradients.push_back(c % gradient_size == k ? big : small[(c + k) % 4]);
    }
    s.loss = c == 1 ? 1e17 : small_loss[c % 4];
    s.correct = static_cast<double>(c % 3);
    return s;
}

std::vector<chunk_sums<float>> leaves(std::size_t chunks) {
    std::vector<chunk_sums<float>> all;
    for (std::size_t c = 0; c < chunks; ++c) all.push_back(leaf(c));
    return all;
}

// Bit for bit, naming the first element that differs.
testing::AssertionResult same_bits(const chunk_sums<float>& got, const chunk_sums<float>& want) {
    if (got.gradients.size() != want.gradients.size())
        return testing::AssertionFailure() << got.gradients.size() << " gradients instead of "
                                           << want.gradients.size();
    for (std::size_t k = 0; k < got.gradients.size(); ++k)
        if (std::memcmp(&got.gradients[k], &want.gradients[k], sizeof(float)) != 0)
            return testing::AssertionFailure() << "gradient " << k << ": " << got.gradients[k]
                                               << " instead of " << want.gradients[k];
    if (std::memcmp(&got.loss, &want.loss, sizeof(double)) != 0)
        return testing::AssertionFailure() << "loss " << got.loss << " instead of " << want.loss;
    if (std::memcmp(&got.correct, &want.correct, sizeof(double)) != 0)
        return testing::AssertionFailure() << "correct " << got.correct << " instead of "
                                           << want.correct;
    return testing::AssertionSuccess();
}

// Part p of `parts`: its own tree over its range of the leaves.
chunk_tree<float> part_tree(const std::vector<chunk_sums<float>>& all, std::size_t parts,
                            std::size_t p) {
    const chunk_range range = neural_networks::split_chunks(all.size(), parts, p);
    chunk_tree<float> tree(gradient_size);
    tree.reset(all.size(), range.first);
    for (std::size_t c = range.first; c < range.last; ++c)
        tree.push({c, c + 1}, all[c].gradients.data(), all[c].loss, all[c].correct);
    return tree;
}

std::string roots_text(const std::vector<chunk_range>& roots) {
    std::string text;
    for (const chunk_range r : roots)
        text += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + ")";
    return text;
}

std::vector<chunk_range> tree_roots(const chunk_tree<float>& tree) {
    std::vector<chunk_range> roots;
    for (std::size_t i = 0; i < tree.root_count(); ++i) roots.push_back(tree.root(i).range);
    return roots;
}

}  // namespace

// Each row one leaf of one gradient, traced level by level.
// The loss is the same values in double, where every sum here is exact.
struct plain_case {
    std::vector<float> leaves;
    float want;
    double want_loss;
    const char* why;
};
const plain_case plain_cases[] = {
    {{7}, 7, 7, "one leaf is the result"},
    {{1e8f, 1, -1e8f}, 0, 1, "(1e8 + 1) + -1e8: 1e8 + 1 rounds to 1e8"},
    {{1, 1e8f, -1e8f, 1}, 0, 2, "(1 + 1e8) + (-1e8 + 1) = 1e8 - 1e8; in sequence 1"},
    {{1, 1e8f, -1e8f, 1, 1}, 1, 3,
     "((1 + 1e8) + (-1e8 + 1)) + 1, the last carried up twice; in sequence 2"},
    {{1e8f, -1e8f, 1}, 1, 1, "(1e8 - 1e8) + 1"},
};

TEST(reduction, plain) {
    for (const auto& c : plain_cases) {
        SCOPED_TRACE(c.why);
        std::vector<chunk_sums<float>> level;
        for (const float v : c.leaves) level.push_back({{v}, v, 1});
        const chunk_sums<float> sum = neural_networks::reduce_chunks(level);
        ASSERT_EQ(sum.gradients.size(), 1u);
        EXPECT_EQ(sum.gradients[0], c.want);
        EXPECT_EQ(sum.loss, c.want_loss);
        EXPECT_EQ(sum.correct, static_cast<double>(c.leaves.size()));
    }
}

// The leaves above are order-sensitive: a sequential sum differs from the tree in the gradients
// and in the loss for every count from four (three chunks are (0 + 1) + 2, the sequence itself),
// so the comparisons below would catch a wrong order.
TEST(reduction, sensitive) {
    for (std::size_t chunks = 4; chunks <= 40; ++chunks) {
        SCOPED_TRACE("chunks " + std::to_string(chunks));
        const std::vector<chunk_sums<float>> all = leaves(chunks);
        chunk_sums<float> sequential = all[0];
        for (std::size_t c = 1; c < chunks; ++c) {
            for (std::size_t k = 0; k < gradient_size; ++k)
                sequential.gradients[k] = sequential.gradients[k] + all[c].gradients[k];
            sequential.loss = sequential.loss + all[c].loss;
        }
        const chunk_sums<float> tree = neural_networks::reduce_chunks(all);
        EXPECT_NE(std::memcmp(sequential.gradients.data(), tree.gradients.data(),
                              gradient_size * sizeof(float)),
                  0);
        EXPECT_NE(sequential.loss, tree.loss);
    }
}

// Which intervals are nodes of the tree over 13 chunks: 13 = 8 + 4 + 1, so [12, 13) is carried
// up to level 2 and pairs with [8, 12).
struct node_case {
    chunk_range range;
    bool node;
};
const node_case node_cases[] = {
    {{0, 1}, true},   {{5, 6}, true},   {{4, 6}, true},  {{5, 7}, false}, {{4, 8}, true},
    {{8, 12}, true},  {{12, 13}, true}, {{8, 13}, true}, {{0, 13}, true}, {{0, 12}, false},
    {{8, 16}, false}, {{6, 6}, false},  {{13, 14}, false}, {{0, 8}, true}, {{2, 6}, false},
};
TEST(reduction, nodes) {
    for (const auto& c : node_cases) {
        SCOPED_TRACE(roots_text({c.range}));
        EXPECT_EQ(neural_networks::is_subtree(13, c.range), c.node);
    }
}

// The largest nodes inside a range, by hand.
struct roots_case {
    std::size_t chunks;
    chunk_range range;
    const char* want;
};
const roots_case roots_cases[] = {
    {16, {3, 9}, "[3,4)[4,8)[8,9)"},
    {16, {0, 16}, "[0,16)"},
    {13, {0, 13}, "[0,13)"},
    {13, {5, 13}, "[5,6)[6,8)[8,13)"},
    {13, {9, 13}, "[9,10)[10,12)[12,13)"},
    {13, {12, 13}, "[12,13)"},
    {13, {0, 12}, "[0,8)[8,12)"},
    {6, {1, 5}, "[1,2)[2,4)[4,5)"},
    {6, {4, 6}, "[4,6)"},
    {6, {3, 3}, ""},
    {1, {0, 1}, "[0,1)"},
};
TEST(reduction, roots) {
    for (const auto& c : roots_cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(roots_text(neural_networks::subtree_roots(c.chunks, c.range)), c.want);
    }
}

// Contiguous and balanced: the first chunks % parts ranges one longer.
struct split_case {
    std::size_t chunks, parts;
    const char* want;
};
const split_case split_cases[] = {
    {10, 4, "[0,3)[3,6)[6,8)[8,10)"},
    {2, 4, "[0,1)[1,2)[2,2)[2,2)"},
    {0, 2, "[0,0)[0,0)"},
    {7, 1, "[0,7)"},
    {6, 3, "[0,2)[2,4)[4,6)"},
};
// A range split the same way, offset: [5, 12) in 3.
const char* const offset_split = "[5,8)[8,10)[10,12)";
TEST(reduction, split) {
    for (const auto& c : split_cases) {
        SCOPED_TRACE(c.want);
        std::vector<chunk_range> ranges;
        for (std::size_t p = 0; p < c.parts; ++p)
            ranges.push_back(neural_networks::split_chunks(c.chunks, c.parts, p));
        EXPECT_EQ(roots_text(ranges), c.want);
    }
    std::vector<chunk_range> ranges;
    for (std::size_t p = 0; p < 3; ++p)
        ranges.push_back(neural_networks::split_chunks({5, 12}, 3, p));
    EXPECT_EQ(roots_text(ranges), offset_split);
}

// Every chunk count from 1 to 40, split into 1 to 6 parts: each part's tree holds the largest
// nodes of its range, and the parts' roots pushed in order give reduce_chunks' bits.
TEST(reduction, streaming) {
    for (std::size_t chunks = 1; chunks <= 40; ++chunks) {
        const std::vector<chunk_sums<float>> all = leaves(chunks);
        const chunk_sums<float> want = neural_networks::reduce_chunks(all);
        for (std::size_t parts = 1; parts <= 6; ++parts) {
            SCOPED_TRACE(std::to_string(chunks) + " chunks, " + std::to_string(parts) + " parts");
            chunk_tree<float> whole(gradient_size);
            whole.reset(chunks, 0);
            for (std::size_t p = 0; p < parts; ++p) {
                const chunk_tree<float> part = part_tree(all, parts, p);
                const chunk_range range = neural_networks::split_chunks(chunks, parts, p);
                EXPECT_EQ(roots_text(tree_roots(part)),
                          roots_text(neural_networks::subtree_roots(chunks, range)));
                whole.push_roots(part);
            }
            EXPECT_TRUE(same_bits(whole.total(), want));
        }
    }
}

// Ranks of threads: each rank's range split again among 1 to 3 threads, each thread's tree
// pushed into its rank's in order, the ranks' trees into the whole; any nesting, the same bits.
TEST(reduction, nested) {
    for (std::size_t chunks = 1; chunks <= 40; ++chunks) {
        const std::vector<chunk_sums<float>> all = leaves(chunks);
        const chunk_sums<float> want = neural_networks::reduce_chunks(all);
        for (std::size_t ranks = 1; ranks <= 4; ++ranks)
            for (std::size_t threads = 1; threads <= 3; ++threads) {
                SCOPED_TRACE(std::to_string(chunks) + " chunks, " + std::to_string(ranks) +
                             " x " + std::to_string(threads));
                chunk_tree<float> whole(gradient_size), rank(gradient_size), thread(gradient_size);
                whole.reset(chunks, 0);
                for (std::size_t r = 0; r < ranks; ++r) {
                    const chunk_range own = neural_networks::split_chunks(chunks, ranks, r);
                    rank.reset(chunks, own.first);
                    for (std::size_t t = 0; t < threads; ++t) {
                        const chunk_range part = neural_networks::split_chunks(own, threads, t);
                        thread.reset(chunks, part.first);
                        for (std::size_t c = part.first; c < part.last; ++c)
                            thread.push({c, c + 1}, all[c].gradients.data(), all[c].loss,
                                        all[c].correct);
                        rank.push_roots(thread);
                    }
                    whole.push_roots(rank);
                }
                EXPECT_TRUE(same_bits(whole.total(), want));
            }
    }
}

// Batches in rows: each chunk's leaf is the plain sum over its rows, in row order. A batch of at
// most chunk_rows rows is one chunk, so the tree gives the plain sum over the batch; from three
// chunks on the tree's bits, which differ from the plain sum here.
chunk_sums<float> row_leaf(std::size_t first, std::size_t last) {
    chunk_sums<float> s;
    s.gradients.assign(gradient_size, 0.0f);
    for (std::size_t i = first; i < last; ++i) {
        const chunk_sums<float> row = leaf(i);
        for (std::size_t k = 0; k < gradient_size; ++k)
            s.gradients[k] = s.gradients[k] + row.gradients[k];
        s.loss = s.loss + row.loss;
        s.correct = s.correct + row.correct;
    }
    return s;
}

// Two chunks give the plain sum too: s0 + (0 + r) is the plain loop's last step s0 + r.
struct rows_case {
    std::size_t rows, chunks, last_rows;
    bool plain;  // whether the result is the plain sum over the batch
};
const rows_case rows_cases[] = {
    {1, 1, 1, true},
    {chunk_rows - 1, 1, chunk_rows - 1, true},
    {chunk_rows, 1, chunk_rows, true},
    {chunk_rows + 1, 2, 1, true},
    {5 * chunk_rows + 3, 6, 3, false},
};
TEST(reduction, rows) {
    for (const auto& c : rows_cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows");
        const std::size_t chunks = neural_networks::chunk_count(c.rows);
        ASSERT_EQ(chunks, c.chunks);
        EXPECT_EQ(neural_networks::chunk_rows_of(c.rows, 0).first, 0u);
        const chunk_range last = neural_networks::chunk_rows_of(c.rows, chunks - 1);
        EXPECT_EQ(last.last, c.rows);
        EXPECT_EQ(last.last - last.first, c.last_rows);
        std::vector<chunk_sums<float>> all;
        for (std::size_t ch = 0; ch < chunks; ++ch) {
            const chunk_range r = neural_networks::chunk_rows_of(c.rows, ch);
            all.push_back(row_leaf(r.first, r.last));
        }
        const chunk_sums<float> want = neural_networks::reduce_chunks(all);
        EXPECT_EQ(static_cast<bool>(same_bits(want, row_leaf(0, c.rows))), c.plain);
        for (std::size_t parts = 1; parts <= 6; ++parts) {
            chunk_tree<float> whole(gradient_size);
            whole.reset(chunks, 0);
            for (std::size_t p = 0; p < parts; ++p) whole.push_roots(part_tree(all, parts, p));
            EXPECT_TRUE(same_bits(whole.total(), want)) << parts << " parts";
        }
    }
}

// A leaf pushed in pieces (a layer's weights, then its biases) is the flat buffer they make.
TEST(reduction, parts) {
    const std::vector<chunk_sums<float>> all = leaves(11);
    chunk_tree<float> tree(gradient_size);
    tree.reset(all.size(), 0);
    for (std::size_t c = 0; c < all.size(); ++c) {
        const float* g = all[c].gradients.data();
        tree.push({c, c + 1}, {{g, 2}, {g + 2, 0}, {g + 2, gradient_size - 2}}, all[c].loss,
                  all[c].correct);
    }
    EXPECT_TRUE(same_bits(tree.total(), neural_networks::reduce_chunks(all)));
}

// A warm tree takes a batch as large as the last one without allocating.
TEST(reduction, steady) {
    const std::vector<chunk_sums<float>> all = leaves(37);
    chunk_tree<float> tree(gradient_size), whole(gradient_size);
    auto batch = [&] {
        whole.reset(all.size(), 0);
        for (std::size_t p = 0; p < 3; ++p) {
            const chunk_range range = neural_networks::split_chunks(all.size(), 3, p);
            tree.reset(all.size(), range.first);
            for (std::size_t c = range.first; c < range.last; ++c)
                tree.push({c, c + 1}, all[c].gradients.data(), all[c].loss, all[c].correct);
            whole.push_roots(tree);
        }
    };
    batch();
    const watch_allocations watch(1, false);
    batch();
    EXPECT_EQ(watch.requests(), 0u);
}

// Every refusal, with the tree as it was: 6 chunks, [0, 2) and [2, 3) pushed.
struct refusal_case {
    const char* message;
    std::function<void(chunk_tree<float>&)> call;
};
const float zeros[gradient_size] = {};
const refusal_case refusal_cases[] = {
    {"chunk_tree: not a node of the tree",
     [](chunk_tree<float>& t) { t.push({3, 5}, zeros, 0, 0); }},
    {"chunk_tree: not a node of the tree",
     [](chunk_tree<float>& t) { t.push({6, 7}, zeros, 0, 0); }},
    {"chunk_tree: node out of order", [](chunk_tree<float>& t) { t.push({4, 5}, zeros, 0, 0); }},
    {"chunk_tree: gradient size mismatch",
     [](chunk_tree<float>& t) { t.push({3, 4}, {{zeros, gradient_size - 1}}, 0, 0); }},
    {"chunk_tree: the tree is not complete", [](chunk_tree<float>& t) { t.total(); }},
    {"chunk_tree: first past the chunks", [](chunk_tree<float>& t) { t.reset(6, 7); }},
    {"chunk_tree: trees of different batches",
     [](chunk_tree<float>& t) {
         chunk_tree<float> other(gradient_size);
         other.reset(7, 3);
         t.push_roots(other);
     }},
    {"chunk_tree: gradient size mismatch",
     [](chunk_tree<float>& t) {
         chunk_tree<float> other(gradient_size + 1);
         other.reset(6, 3);
         t.push_roots(other);
     }},
    {"chunk_tree: node out of order",
     [](chunk_tree<float>& t) {
         chunk_tree<float> other(gradient_size);
         other.reset(6, 4);
         t.push_roots(other);
     }},
    {"chunk_tree: combine_ranks needs this rank's whole range",
     [](chunk_tree<float>& t) {
         neural_networks::single_process one;
         t.combine_ranks(one);
     }},
};
TEST(reduction, refusals) {
    const std::vector<chunk_sums<float>> all = leaves(3);
    for (const auto& c : refusal_cases) {
        SCOPED_TRACE(c.message);
        chunk_tree<float> tree(gradient_size);
        tree.reset(6, 0);
        for (std::size_t k = 0; k < 3; ++k)
            tree.push({k, k + 1}, all[k].gradients.data(), all[k].loss, all[k].correct);
        EXPECT_THAT([&] { c.call(tree); }, testing::Throws<std::exception>(testing::Property(
                                               &std::exception::what, StrEq(c.message))));
        EXPECT_EQ(roots_text(tree_roots(tree)), "[0,2)[2,3)");
        EXPECT_TRUE(same_bits(tree.root(1).sums, all[2]));
        EXPECT_TRUE(tree.pushed() == (chunk_range{0, 3}));
    }
}

// The free functions' refusals.
struct free_refusal_case {
    const char* message;
    std::function<void()> call;
};
const free_refusal_case free_refusal_cases[] = {
    {"split_chunks: part out of range", [] { neural_networks::split_chunks(5, 2, 2); }},
    {"split_chunks: part out of range", [] { neural_networks::split_chunks(5, 0, 0); }},
    {"chunk_rows_of: chunk out of range", [] { neural_networks::chunk_rows_of(chunk_rows, 1); }},
    {"chunk_rows_of: chunk out of range", [] { neural_networks::chunk_rows_of(0, 0); }},
    {"subtree_roots: range out of bounds", [] { neural_networks::subtree_roots(5, {2, 6}); }},
    {"subtree_roots: range out of bounds", [] { neural_networks::subtree_roots(5, {3, 2}); }},
    {"reduce_chunks: no chunks", [] { neural_networks::reduce_chunks<float>({}); }},
    {"reduce_chunks: gradient size mismatch",
     [] { neural_networks::reduce_chunks<float>({{{1, 2}, 0, 0}, {{1}, 0, 0}}); }},
};
TEST(reduction, freerefusals) {
    for (const auto& c : free_refusal_cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT(c.call, testing::Throws<std::exception>(
                                testing::Property(&std::exception::what, StrEq(c.message))));
    }
}

// Ranks 1 to 6 on chunk counts 1 to 40: every rank ends with reduce_chunks' bits.
TEST(reduction, ranks) {
    for (std::size_t chunks = 1; chunks <= 40; ++chunks) {
        const std::vector<chunk_sums<float>> all = leaves(chunks);
        const chunk_sums<float> want = neural_networks::reduce_chunks(all);
        for (int size = 1; size <= 6; ++size) {
            SCOPED_TRACE(std::to_string(chunks) + " chunks, " + std::to_string(size) + " ranks");
            shared_room room;
            room.size = size;
            room.sent.resize(static_cast<std::size_t>(size));
            std::vector<chunk_tree<float>> trees;
            for (std::size_t r = 0; r < static_cast<std::size_t>(size); ++r)
                trees.push_back(part_tree(all, static_cast<std::size_t>(size), r));
            std::vector<std::thread> ranks;
            for (int r = 0; r < size; ++r)
                ranks.emplace_back([&, r] {
                    thread_rank comm(room, r);
                    trees[static_cast<std::size_t>(r)].combine_ranks(comm);
                });
            for (std::thread& t : ranks) t.join();
            for (const chunk_tree<float>& tree : trees) EXPECT_TRUE(same_bits(tree.total(), want));
        }
    }
}

namespace {

// The range's nodes as a unit_tree hands them on: every unit reduced by its own chunk_tree,
// finished in `order` (a permutation of the units) or on `threads` threads claiming units as
// they come, then pushed into a tree started at the range's first.
chunk_tree<float> unit_run(const std::vector<chunk_sums<float>>& all, chunk_range range,
                           std::size_t most, const std::vector<std::size_t>& order,
                           int threads) {
    neural_networks::unit_tree<float> units(gradient_size);
    units.plan(all.size(), range, most);
    auto run_unit = [&](std::size_t u) {
        const chunk_range unit = units.unit(u);
        chunk_tree<float> local(gradient_size);
        local.reset(all.size(), unit.first);
        for (std::size_t c = unit.first; c < unit.last; ++c)
            local.push({c, c + 1}, all[c].gradients.data(), all[c].loss, all[c].correct);
        EXPECT_EQ(local.root_count(), 1u) << "a unit is one node";
        units.sums(u) = local.root(0).sums;
        units.finish(u);
    };
    if (threads <= 1) {
        for (const std::size_t u : order) run_unit(u);
    } else {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> team;
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&] {
                for (std::size_t u; (u = next.fetch_add(1)) < units.unit_count();) run_unit(u);
            });
        for (std::thread& t : team) t.join();
    }
    chunk_tree<float> tree(gradient_size);
    tree.reset(all.size(), range.first);
    units.push_roots_into(tree);
    return tree;
}

}  // namespace

// Units of every size the plan picks (at most 1, 3, 8 or 100 of them), over each rank's range
// of 1 to 40 chunks split among 1 to 3 ranks, finished in order, in reverse, evens first, or (at
// most 8) on four threads: the range's nodes are part_tree's to the bit, so the whole batch is
// reduce_chunks'.
TEST(reduction, units) {
    for (std::size_t chunks = 1; chunks <= 40; ++chunks) {
        const std::vector<chunk_sums<float>> all = leaves(chunks);
        for (std::size_t parts = 1; parts <= 3; ++parts)
            for (std::size_t p = 0; p < parts; ++p) {
                const chunk_tree<float> want = part_tree(all, parts, p);
                const chunk_range range = neural_networks::split_chunks(chunks, parts, p);
                for (const std::size_t most : {1, 3, 8, 100}) {
                    neural_networks::unit_tree<float> plan(gradient_size);
                    plan.plan(chunks, range, most);
                    std::vector<std::size_t> forward, backward, evens;
                    for (std::size_t u = 0; u < plan.unit_count(); ++u) forward.push_back(u);
                    backward.assign(forward.rbegin(), forward.rend());
                    for (const std::size_t start : {0, 1})
                        for (std::size_t u = start; u < plan.unit_count(); u += 2) evens.push_back(u);
                    const std::vector<std::size_t>* orders[] = {&forward, &backward, &evens};
                    for (int way = 0; way < (most == 8 ? 4 : 3); ++way) {
                        SCOPED_TRACE(std::to_string(chunks) + " chunks, part " + std::to_string(p) +
                                     " of " + std::to_string(parts) + ", at most " +
                                     std::to_string(most) + " units, way " + std::to_string(way));
                        const chunk_tree<float> got =
                            unit_run(all, range, most, way < 3 ? *orders[way] : forward,
                                     way < 3 ? 1 : 4);
                        ASSERT_EQ(roots_text(tree_roots(got)), roots_text(tree_roots(want)));
                        for (std::size_t i = 0; i < got.root_count(); ++i)
                            EXPECT_TRUE(same_bits(got.root(i).sums, want.root(i).sums));
                    }
                }
            }
    }
}
