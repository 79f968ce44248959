;; A stand-in for the renderer guest, to drive the host's checks: what
;; tv_render does is chosen by the document's first byte.
;;   L  loops forever
;;   G  grows its memory until refused, then traps
;;   E  fails with the message "boom"
;;   O  answers a 2x2 output of 15 bytes
;;   B  answers an output one pixel wider than asked
;;   R  answers an output address outside its memory
;;   otherwise a full output of the asked size, every pixel 0x80 grey at
;;   alpha 0x80 (premultiplied)
(module
  (memory (export "memory") 21)
  (global $heap (mut i32) (i32.const 65536))
  (global $out_ptr (mut i32) (i32.const 0))
  (global $out_len (mut i32) (i32.const 0))
  (global $out_w (mut i32) (i32.const 0))
  (global $out_h (mut i32) (i32.const 0))
  (data (i32.const 16) "boom")
  (func $alloc (export "tv_alloc") (param $n i32) (result i32)
    (local $at i32) (local $end i32)
    (local.set $at (global.get $heap))
    (local.set $end (i32.add (local.get $at) (local.get $n)))
    ;; Grow to fit; a refused growth answers an address past the end.
    (if (i32.gt_u (local.get $end) (i32.mul (memory.size) (i32.const 65536)))
      (then (drop (memory.grow
        (i32.add (i32.div_u (i32.sub (local.get $end) (i32.mul (memory.size) (i32.const 65536))) (i32.const 65536))
                 (i32.const 1))))))
    (global.set $heap (i32.and (i32.add (local.get $end) (i32.const 15)) (i32.const -16)))
    local.get $at)
  (func (export "tv_free") (param i32 i32))
  (func (export "tv_add_font") (param i32 i32))
  (func (export "tv_set_families") (param i32 i32))
  (func (export "tv_render") (param $p i32) (param $n i32) (param $w i32) (param $h i32) (result i32)
    (local $c i32) (local $i i32)
    (local.set $c (i32.load8_u (local.get $p)))
    (if (i32.eq (local.get $c) (i32.const 76)) ;; L
      (then (loop $l (br $l))))
    (if (i32.eq (local.get $c) (i32.const 71)) ;; G
      (then
        (block $refused (loop $l
          (br_if $refused (i32.eq (memory.grow (i32.const 1024)) (i32.const -1)))
          (br $l)))
        unreachable))
    (if (i32.eq (local.get $c) (i32.const 69)) ;; E
      (then (return (i32.const 1))))
    (if (i32.eq (local.get $c) (i32.const 79)) ;; O
      (then
        (global.set $out_w (i32.const 2)) (global.set $out_h (i32.const 2))
        (global.set $out_ptr (i32.const 1024)) (global.set $out_len (i32.const 15))
        (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 66)) ;; B
      (then
        (global.set $out_w (i32.add (local.get $w) (i32.const 1))) (global.set $out_h (local.get $h))
        (global.set $out_len (i32.mul (i32.mul (global.get $out_w) (local.get $h)) (i32.const 4)))
        (global.set $out_ptr (call $alloc (global.get $out_len)))
        (return (i32.const 0))))
    (if (i32.eq (local.get $c) (i32.const 82)) ;; R
      (then
        (global.set $out_w (i32.const 1)) (global.set $out_h (i32.const 1))
        (global.set $out_ptr (i32.const -256)) (global.set $out_len (i32.const 4))
        (return (i32.const 0))))
    (global.set $out_w (local.get $w))
    (global.set $out_h (local.get $h))
    (global.set $out_len (i32.mul (i32.mul (local.get $w) (local.get $h)) (i32.const 4)))
    (global.set $out_ptr (call $alloc (global.get $out_len)))
    (memory.fill (global.get $out_ptr) (i32.const 128) (global.get $out_len))
    (i32.const 0))
  (func (export "tv_out_ptr") (result i32) (global.get $out_ptr))
  (func (export "tv_out_len") (result i32) (global.get $out_len))
  (func (export "tv_out_w") (result i32) (global.get $out_w))
  (func (export "tv_out_h") (result i32) (global.get $out_h))
  (func (export "tv_err_ptr") (result i32) (i32.const 16))
  (func (export "tv_err_len") (result i32) (i32.const 4))
)
