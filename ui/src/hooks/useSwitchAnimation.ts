import { useEffect, useRef } from "react";
import { useArmed } from "./useArmed";

/**
 * Only the user's own flips slide: the first paint, data that arrives later and
 * changes made elsewhere snap into place.
 */
export function useSwitchAnimation(checked: boolean, ready: boolean): { animate: boolean; recordWish: (value: boolean) => void } {
  const armed = useArmed(ready);
  const seen = useRef(checked);
  const wish = useRef<boolean | null>(null);

  const changed = checked !== seen.current;
  const usersChange = changed && wish.current === checked;
  const animate = armed && (!changed || usersChange);

  useEffect(() => {
    seen.current = checked;
    if (wish.current === checked) wish.current = null;
  });

  return {
    animate,
    recordWish: (value: boolean) => {
      wish.current = value;
    },
  };
}
