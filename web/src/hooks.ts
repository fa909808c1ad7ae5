// Views read the store through useStore: a view renders again only when what its selector picks
// has changed (compared by reference).
import { Component, h, type FunctionComponent } from 'preact';
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { store, type State } from './store';

export function useStore<T>(select: (s: State) => T): T {
  const [, force] = useReducer((n: number) => n + 1, 0);
  const selectRef = useRef(select);
  selectRef.current = select;
  const value = select(store.get());
  const valueRef = useRef(value);
  valueRef.current = value;
  useEffect(
    () =>
      store.subscribe(() => {
        if (!Object.is(selectRef.current(store.get()), valueRef.current)) force(0);
      }),
    [],
  );
  return value;
}

// A component that renders again only when one of its props changed (compared by reference), for
// rows of long lists that would otherwise all render again on every change of their parent.
export function memo<P extends object>(C: FunctionComponent<P>): FunctionComponent<P> {
  class Memo extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      const a = this.props as Record<string, unknown>;
      const b = next as Record<string, unknown>;
      for (const k in a) if (k !== 'children' && a[k] !== b[k]) return true;
      for (const k in b) if (k !== 'children' && !(k in a)) return true;
      return false;
    }
    render(props: P) {
      return h(C, props);
    }
  }
  return Memo as unknown as FunctionComponent<P>;
}
