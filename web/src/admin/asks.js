// The questions a form asks the server while it is typed in (a suggestion,
// whether a name is free, what a change would give): only the last of
// quick successive ones is asked, a moment after it, and an answer that
// comes after a newer question was asked is dropped.

// ask(work) runs work ms after the last call of ask; work's argument,
// latest(), tells whether its question is still the newest once an answer
// came. ask.cancel() drops the question waiting.
export function laterAsks(ms) {
  let timer = null;
  let asked = 0;
  function ask(work) {
    clearTimeout(timer);
    timer = setTimeout(() => {
      const mine = ++asked;
      work(() => mine === asked);
    }, ms);
  }
  ask.cancel = () => clearTimeout(timer);
  return ask;
}
