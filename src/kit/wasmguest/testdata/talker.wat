;; A guest to talk to: an allocator that answers a fixed address (one
;; near the end of memory for large asks), an answer and a trap.
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param $n i32) (result i32)
    (if (result i32) (i32.gt_u (local.get $n) (i32.const 1000))
      (then (i32.const 65000))
      (else (i32.const 1024))))
  (func (export "answer") (param i32 i32) (result i32)
    (i32.add (local.get 0) (local.get 1)))
  (func (export "trap") unreachable)
)
