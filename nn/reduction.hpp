#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nn/communicator.hpp"

// The batch's one reduction, written down once. A batch of N rows is cut into chunks of
// chunk_rows rows in row order (the last may be shorter); each chunk's gradients and its loss
// and accuracy sums are combined by one fixed pairwise tree over the chunk index: level by level
// (0, 1), (2, 3), ..., an odd last one carried up unchanged, each addition left + right in T (the
// sums in double). The tree depends on the chunk count alone, so every split of the chunks among
// threads or ranks that follows it gives the same bits. Nothing else reorders a batch's sum.
namespace neural_networks {

// Rows per chunk: part of what a result means, like the order of every sum. A batch of at most
// chunk_rows rows is one chunk, the tree adds nothing, and the result is that of one pass over
// the batch; a larger batch gives the bits of per-chunk passes plus this tree.
constexpr std::size_t chunk_rows = 128;

// [first, last) of chunk indices (or of rows, for chunk_rows_of); empty when first == last.
struct chunk_range {
    std::size_t first = 0, last = 0;
    friend bool operator==(chunk_range a, chunk_range b) {
        return a.first == b.first && a.last == b.last;
    }
};

// N rows -> ceil(N / chunk_rows) chunks; 0 rows give 0 chunks.
constexpr std::size_t chunk_count(std::size_t rows) {
    return rows / chunk_rows + (rows % chunk_rows != 0 ? 1 : 0);
}

// The rows of chunk c of a batch of N rows: [c C, min((c + 1) C, N)). Throws "chunk_rows_of:
// chunk out of range" unless c < chunk_count(N).
inline chunk_range chunk_rows_of(std::size_t rows, std::size_t chunk) {
    if (chunk >= chunk_count(rows)) throw std::out_of_range("chunk_rows_of: chunk out of range");
    const std::size_t first = chunk * chunk_rows;
    return {first, rows - first < chunk_rows ? rows : first + chunk_rows};
}

// Part p of `parts` contiguous, balanced ranges of `chunks` chunks, in order: the first
// chunks % parts ranges have one chunk more. With fewer chunks than parts the last ranges are
// empty. Throws "split_chunks: part out of range" unless part < parts.
inline chunk_range split_chunks(std::size_t chunks, std::size_t parts, std::size_t part) {
    if (part >= parts) throw std::out_of_range("split_chunks: part out of range");
    const std::size_t base = chunks / parts, extra = chunks % parts;
    const std::size_t first = part * base + (part < extra ? part : extra);
    return {first, first + base + (part < extra ? 1 : 0)};
}

// The same split of a range (a rank's chunks among its threads, say).
inline chunk_range split_chunks(chunk_range range, std::size_t parts, std::size_t part) {
    const chunk_range within = split_chunks(range.last - range.first, parts, part);
    return {range.first + within.first, range.first + within.last};
}

// The tree over n chunks has at level L the nodes [j 2^L, min((j + 1) 2^L, n)); a node whose
// right half would start at or past n is its left half carried up, so a node is an interval,
// whatever its level. [first, last) is one when it is a power-of-two block aligned to its size,
// or a tail [first, n) whose first is aligned to the power of two at or above its length.
inline bool is_subtree(std::size_t chunks, chunk_range r) {
    if (r.first >= r.last || r.last > chunks) return false;
    std::size_t size = 1;
    while (size < r.last - r.first) size *= 2;
    return r.first % size == 0 && (r.last - r.first == size || r.last == chunks);
}

// Whether left and right (adjacent, left before right) are the two halves of one node: left a
// full block of 2^L aligned to 2^(L + 1), right the rest of that node up to n.
inline bool are_siblings(std::size_t chunks, chunk_range left, chunk_range right) {
    const std::size_t size = left.last - left.first;
    if (left.last != right.first || size == 0 || (size & (size - 1)) != 0) return false;
    if (left.first % (2 * size) != 0) return false;
    const std::size_t end = left.last + size;
    return right.last == (end < chunks ? end : chunks);
}

// The largest nodes inside [first, last), in order, each passed to visit(chunk_range): what a
// thread or rank owning that range reduces to and hands on, at most about 2 log2(chunks) of them.
// Every split of [0, n) into ranges, each replaced by its nodes, pushed in order into one
// chunk_tree, rebuilds the whole tree. Throws "subtree_roots: range out of bounds" unless
// first <= last <= chunks.
template <typename Visit>
void visit_subtree_roots(std::size_t chunks, chunk_range range, Visit&& visit) {
    if (range.first > range.last || range.last > chunks)
        throw std::out_of_range("subtree_roots: range out of bounds");
    for (std::size_t at = range.first; at < range.last;) {
        // Double while the doubled block is aligned, still grows (not yet past n) and fits.
        std::size_t size = 1;
        while (at % (2 * size) == 0 && at + size < chunks &&
               (at + 2 * size < chunks ? at + 2 * size : chunks) <= range.last)
            size *= 2;
        const std::size_t end = at + size < chunks ? at + size : chunks;
        visit(chunk_range{at, end});
        at = end;
    }
}

// The same nodes in a list.
inline std::vector<chunk_range> subtree_roots(std::size_t chunks, chunk_range range) {
    std::vector<chunk_range> roots;
    visit_subtree_roots(chunks, range, [&](chunk_range root) { roots.push_back(root); });
    return roots;
}

// One node's sums: the gradients of every parameter in one flat buffer (the caller's layout),
// and the loss and correct-prediction sums of its rows in double.
template <typename T>
struct chunk_sums {
    std::vector<T> gradients;
    double loss = 0, correct = 0;
};

// A piece of a chunk's gradient buffer where it lies (a layer's dweights, say): a leaf may be
// pushed from several pieces, read in order as one flat buffer.
template <typename T>
struct gradient_part {
    const T* data;
    std::size_t size;
};

// The plain tree: all leaves in memory, level by level, (0, 1), (2, 3), ..., an odd last one
// carried up; each sum left + right. The reference the streaming form is checked against. Throws
// "reduce_chunks: no chunks" on an empty list and "reduce_chunks: gradient size mismatch" unless
// every leaf has as many gradients as the first.
template <typename T>
chunk_sums<T> reduce_chunks(std::vector<chunk_sums<T>> level) {
    if (level.empty()) throw std::invalid_argument("reduce_chunks: no chunks");
    for (const chunk_sums<T>& leaf : level)
        if (leaf.gradients.size() != level[0].gradients.size())
            throw std::invalid_argument("reduce_chunks: gradient size mismatch");
    while (level.size() > 1) {
        std::vector<chunk_sums<T>> next;
        for (std::size_t i = 0; i < level.size(); i += 2) {
            next.push_back(std::move(level[i]));
            if (i + 1 == level.size()) break;  // the odd last one, carried up unchanged
            chunk_sums<T>& sum = next.back();
            const chunk_sums<T>& right = level[i + 1];
            for (std::size_t k = 0; k < sum.gradients.size(); ++k)
                sum.gradients[k] = sum.gradients[k] + right.gradients[k];
            sum.loss = sum.loss + right.loss;
            sum.correct = sum.correct + right.correct;
        }
        level = std::move(next);
    }
    return std::move(level[0]);
}

// The streaming tree of one range of a batch's chunks: a binary counter of partial sums. Nodes
// are pushed in chunk order from the range's first (leaves, or the roots another chunk_tree
// holds); a node that completes its sibling is added into it at once, and the parent into its
// own left sibling, and so on, so the tree holds only the largest nodes of what it has seen
// (O(log chunks) buffers, reused from batch to batch: in steady state nothing is allocated).
// Every sum is the one reduce_chunks makes for that node, hence the same bits for any split.
template <typename T>
class chunk_tree {
public:
    struct node {
        chunk_range range;
        chunk_sums<T> sums;
    };

    // Every pushed node carries gradient_size gradients.
    explicit chunk_tree(std::size_t gradient_size) : gradient_size_(gradient_size) {}

    // Empties the tree for a batch of `chunks` chunks whose pushes start at chunk `first`.
    // Throws "chunk_tree: first past the chunks" unless first <= chunks.
    void reset(std::size_t chunks, std::size_t first) {
        if (first > chunks) throw std::out_of_range("chunk_tree: first past the chunks");
        chunks_ = chunks;
        first_ = next_ = first;
        depth_ = 0;
    }

    // Pushes node `range` (a leaf {c, c + 1}, or any node of the tree) starting where the last
    // push ended. Throws "chunk_tree: not a node of the tree", "chunk_tree: node out of order"
    // or "chunk_tree: gradient size mismatch" before changing anything.
    void push(chunk_range range, const T* gradients, double loss, double correct) {
        const gradient_part<T> whole{gradients, gradient_size_};
        push_parts(range, &whole, &whole + 1, loss, correct);
    }
    void push(chunk_range range, const std::vector<gradient_part<T>>& gradients, double loss,
              double correct) {
        push_parts(range, gradients.data(), gradients.data() + gradients.size(), loss, correct);
    }
    template <std::size_t N>
    void push(chunk_range range, const gradient_part<T> (&gradients)[N], double loss,
              double correct) {
        push_parts(range, gradients, gradients + N, loss, correct);
    }
    // Every root of `part`, in order: how the trees of consecutive ranges (threads) combine.
    // Throws "chunk_tree: trees of different batches" (another chunk count), or push's messages,
    // before changing anything.
    void push_roots(const chunk_tree& part) {
        if (part.chunks_ != chunks_)
            throw std::invalid_argument("chunk_tree: trees of different batches");
        if (part.gradient_size_ != gradient_size_)
            throw std::invalid_argument("chunk_tree: gradient size mismatch");
        if (part.first_ != next_) throw std::invalid_argument("chunk_tree: node out of order");
        for (std::size_t i = 0; i < part.root_count(); ++i) {
            const node& root = part.root(i);
            push(root.range, root.sums.gradients.data(), root.sums.loss, root.sums.correct);
        }
    }

    // Room for every node a tree over `chunks` chunks can hold at once (one more than the levels
    // of the tree), so that no later push allocates: a pass can make it before changing
    // anything. Only grows.
    void reserve(std::size_t chunks) {
        std::size_t most = 1;
        for (std::size_t size = 1; size < chunks; size *= 2) ++most;
        while (slots_.size() < most) {
            node fresh;
            fresh.sums.gradients.resize(gradient_size_);
            slots_.push_back(std::move(fresh));
        }
    }

    std::size_t gradient_size() const { return gradient_size_; }
    std::size_t chunks() const { return chunks_; }
    // The range pushed so far: [first, next).
    chunk_range pushed() const { return {first_, next_}; }
    // The largest nodes of what was pushed, in chunk order: subtree_roots(chunks(), pushed()).
    std::size_t root_count() const { return depth_; }
    const node& root(std::size_t i) const { return slots_[i]; }

    // The one node pushed so far handed to `into` without a copy: its gradients' store swapped
    // with into's (which must have gradient_size() of them, so that the tree keeps a store of
    // that size for its next use), its sums copied. Throws "chunk_tree: not one node" unless
    // the tree holds exactly one, before changing anything.
    void take_root(chunk_sums<T>& into) {
        if (depth_ != 1 || into.gradients.size() != gradient_size_)
            throw std::logic_error("chunk_tree: not one node");
        into.gradients.swap(slots_[0].sums.gradients);
        into.loss = slots_[0].sums.loss;
        into.correct = slots_[0].sums.correct;
    }

    // The whole batch's sums, once every chunk is in: throws "chunk_tree: the tree is not
    // complete" unless one node covers [0, chunks).
    const chunk_sums<T>& total() const {
        if (depth_ != 1 || !(slots_[0].range == chunk_range{0, chunks_}))
            throw std::logic_error("chunk_tree: the tree is not complete");
        return slots_[0].sums;
    }

    // With every rank's tree holding that rank's split_chunks(chunks, size, rank) in full,
    // leaves the whole tree in every rank's: each rank sends only its roots (O(log chunks)
    // buffers), every rank receives all of them in rank order and pushes them into a tree
    // started at 0. Every rank does the same additions in the same order, so all end with the
    // same bits, those of reduce_chunks. Throws "chunk_tree: combine_ranks needs this rank's
    // whole range" before any exchange; a failed exchange leaves the tree as it was.
    void combine_ranks(communicator& ranks) {
        const auto size = static_cast<std::size_t>(ranks.size());
        const chunk_range own = split_chunks(chunks_, size, static_cast<std::size_t>(ranks.rank()));
        if (!(pushed() == own))
            throw std::logic_error("chunk_tree: combine_ranks needs this rank's whole range");
        if (size == 1) return;
        const std::size_t node_bytes = gradient_size_ * sizeof(T) + 2 * sizeof(double);
        counts_.resize(size);
        std::size_t total_bytes = 0;
        for (std::size_t r = 0; r < size; ++r) {
            counts_[r] = 0;
            visit_subtree_roots(chunks_, split_chunks(chunks_, size, r),
                                [&](chunk_range) { counts_[r] += node_bytes; });
            total_bytes += counts_[r];
        }
        send_.resize(depth_ * node_bytes);
        for (std::size_t i = 0; i < depth_; ++i)
            pack(slots_[i].sums, send_.data() + i * node_bytes);
        receive_.resize(total_bytes);
        ranks.all_gather(send_.data(), send_.size(), receive_.data(), counts_);
        staging_.gradients.resize(gradient_size_);
        reset(chunks_, 0);
        std::size_t at = 0;
        for (std::size_t r = 0; r < size; ++r)
            visit_subtree_roots(chunks_, split_chunks(chunks_, size, r), [&](chunk_range range) {
                unpack(receive_.data() + at, staging_);
                at += node_bytes;
                push(range, staging_.gradients.data(), staging_.loss, staging_.correct);
            });
    }

private:
    template <typename Part>
    void push_parts(chunk_range range, const Part* begin, const Part* end, double loss,
                    double correct) {
        if (!is_subtree(chunks_, range))
            throw std::invalid_argument("chunk_tree: not a node of the tree");
        if (range.first != next_) throw std::invalid_argument("chunk_tree: node out of order");
        std::size_t size = 0;
        for (const Part* p = begin; p != end; ++p) size += p->size;
        if (size != gradient_size_)
            throw std::invalid_argument("chunk_tree: gradient size mismatch");
        if (depth_ > 0 && are_siblings(chunks_, slots_[depth_ - 1].range, range)) {
            add_into(slots_[depth_ - 1], range, begin, end, loss, correct);
        } else {
            if (slots_.size() == depth_) {  // grown once, then reused: the only allocation
                node fresh;
                fresh.sums.gradients.resize(gradient_size_);
                slots_.push_back(std::move(fresh));
            }
            node& top = slots_[depth_];
            T* out = top.sums.gradients.data();
            for (const Part* p = begin; p != end; ++p)
                out = std::copy(p->data, p->data + p->size, out);
            top.range = range;
            top.sums.loss = loss;
            top.sums.correct = correct;
            ++depth_;
        }
        next_ = range.last;
        // A completed right half makes its parent, which may complete its own left sibling.
        while (depth_ >= 2 &&
               are_siblings(chunks_, slots_[depth_ - 2].range, slots_[depth_ - 1].range)) {
            const node& right = slots_[depth_ - 1];
            const gradient_part<T> whole{right.sums.gradients.data(), gradient_size_};
            add_into(slots_[depth_ - 2], right.range, &whole, &whole + 1, right.sums.loss,
                     right.sums.correct);
            --depth_;
        }
    }

    // left = left + right, element by element in T, the sums in double: one add each.
    template <typename Part>
    static void add_into(node& left, chunk_range right, const Part* begin, const Part* end,
                         double loss, double correct) {
        T* out = left.sums.gradients.data();
        for (const Part* p = begin; p != end; ++p) {
            for (std::size_t k = 0; k < p->size; ++k) out[k] = out[k] + p->data[k];
            out += p->size;
        }
        left.range.last = right.last;
        left.sums.loss = left.sums.loss + loss;
        left.sums.correct = left.sums.correct + correct;
    }

    // A node on the wire: its gradients, then loss and correct, byte for byte (memcpy: the
    // buffer has no alignment to offer).
    void pack(const chunk_sums<T>& sums, unsigned char* out) const {
        std::memcpy(out, sums.gradients.data(), gradient_size_ * sizeof(T));
        out += gradient_size_ * sizeof(T);
        std::memcpy(out, &sums.loss, sizeof(double));
        std::memcpy(out + sizeof(double), &sums.correct, sizeof(double));
    }
    void unpack(const unsigned char* in, chunk_sums<T>& sums) const {
        std::memcpy(sums.gradients.data(), in, gradient_size_ * sizeof(T));
        in += gradient_size_ * sizeof(T);
        std::memcpy(&sums.loss, in, sizeof(double));
        std::memcpy(&sums.correct, in + sizeof(double), sizeof(double));
    }

    std::size_t gradient_size_;
    std::size_t chunks_ = 0, first_ = 0, next_ = 0;
    std::vector<node> slots_;  // slots_[0, depth_) are the roots; the rest wait for reuse
    std::size_t depth_ = 0;
    // combine_ranks' buffers, kept from batch to batch.
    std::vector<std::size_t> counts_;
    std::vector<unsigned char> send_, receive_;
    chunk_sums<T> staging_;
};

// A range of a batch's chunks as units that threads claim in any order: the range's largest
// nodes (visit_subtree_roots), each cut into aligned blocks of one power-of-two size, so that
// every unit is a node of the tree. A thread reduces a unit's chunks (with a chunk_tree from the
// unit's first), puts the unit's sums in sums(u) and calls finish(u), which adds the unit into
// its left sibling, or its right sibling into it, whichever of the two finishes second, and so
// on up, so the additions of the tree above the units run on the threads as they finish, each
// one left + right as reduce_chunks makes it. Once every unit is finished each of the range's
// nodes is in the sums of its first unit: push_roots_into hands them on. Memory: one node per
// unit, kept from batch to batch.
template <typename T>
class unit_tree {
public:
    explicit unit_tree(std::size_t gradient_size = 0) : gradient_size_(gradient_size) {}

    std::size_t gradient_size() const { return gradient_size_; }

    // The units of `range` of a batch of `chunks` chunks: the smallest block size that leaves
    // at most `most` units (at least one per node of the range). Throws subtree_roots' message.
    void plan(std::size_t chunks, chunk_range range, std::size_t most) {
        chunks_ = chunks;
        range_ = range;
        roots_.clear();
        visit_subtree_roots(chunks, range, [&](chunk_range root) { roots_.push_back(root); });
        std::size_t block = 1;
        while (count_units(block) > (most > roots_.size() ? most : roots_.size())) block *= 2;
        block_ = block;
        units_.clear();
        first_of_root_.clear();
        units_in_root_.clear();
        for (const chunk_range& root : roots_) {
            const std::size_t first = units_.size();
            for (std::size_t at = root.first; at < root.last; at += block)
                units_.push_back({at, at + block < root.last ? at + block : root.last});
            for (std::size_t u = first; u < units_.size(); ++u) {
                first_of_root_.push_back(first);
                units_in_root_.push_back(units_.size() - first);
            }
        }
        if (arrival_room_ < units_.size()) {
            arrivals_.reset(new std::atomic<int>[units_.size()]);
            arrival_room_ = units_.size();
        }
        for (std::size_t u = 0; u < units_.size(); ++u) arrivals_[u].store(0, std::memory_order_relaxed);
        while (sums_.size() < units_.size()) {
            chunk_sums<T> fresh;
            fresh.gradients.resize(gradient_size_);
            sums_.push_back(std::move(fresh));
        }
    }

    std::size_t unit_count() const { return units_.size(); }
    // The most chunks in one unit: what a tree that reduces one needs room for.
    std::size_t largest_unit() const { return block_; }
    chunk_range unit(std::size_t u) const { return units_[u]; }
    chunk_sums<T>& sums(std::size_t u) { return sums_[u]; }

    // Unit u's sums are in: folds it up the tree of its node as far as its finished siblings
    // allow. Safe from any thread, once per unit per plan.
    void finish(std::size_t u) {
        const std::size_t first = first_of_root_[u], count = units_in_root_[u];
        std::size_t at = u - first, size = 1;  // this node: units [at, at + size) of the root's
        while (!(at == 0 && size >= count)) {
            if ((at / size) % 2 == 0) {  // a left child
                const std::size_t right = at + size;
                if (right < count) {
                    // The second of the two to finish adds; the first's sums are visible to it.
                    if (arrivals_[first + right].fetch_add(1, std::memory_order_acq_rel) == 0) return;
                    add_into(sums_[first + at], sums_[first + right]);
                }  // else no right sibling: carried up unchanged
            } else {
                if (arrivals_[first + at].fetch_add(1, std::memory_order_acq_rel) == 0) return;
                add_into(sums_[first + at - size], sums_[first + at]);
                at -= size;
            }
            size *= 2;
        }
    }

    // Once every unit has finished: the range's one node's sums when the range is one node (a
    // whole batch), else null.
    const chunk_sums<T>* single_root() const {
        return roots_.size() == 1 ? &sums_[0] : nullptr;
    }

    // Every node of the range, in order, pushed into `tree` (reset at the range's first) once
    // every unit has finished.
    void push_roots_into(chunk_tree<T>& tree) const {
        std::size_t u = 0;
        for (const chunk_range& root : roots_) {
            const chunk_sums<T>& sums = sums_[u];
            tree.push(root, sums.gradients.data(), sums.loss, sums.correct);
            u += units_in_root_[u];
        }
    }

private:
    std::size_t count_units(std::size_t block) const {
        std::size_t count = 0;
        for (const chunk_range& root : roots_) count += (root.last - root.first + block - 1) / block;
        return count;
    }

    // left = left + right, element by element in T, the sums in double.
    static void add_into(chunk_sums<T>& left, const chunk_sums<T>& right) {
        T* out = left.gradients.data();
        const T* in = right.gradients.data();
        for (std::size_t k = 0; k < left.gradients.size(); ++k) out[k] = out[k] + in[k];
        left.loss = left.loss + right.loss;
        left.correct = left.correct + right.correct;
    }

    std::size_t gradient_size_;
    std::size_t chunks_ = 0, block_ = 1;
    chunk_range range_;
    std::vector<chunk_range> roots_, units_;
    std::vector<std::size_t> first_of_root_, units_in_root_;
    std::unique_ptr<std::atomic<int>[]> arrivals_;  // per unit: the arrivals at the node whose
    std::size_t arrival_room_ = 0;                  // right child starts there
    std::vector<chunk_sums<T>> sums_;
};

}  // namespace neural_networks
