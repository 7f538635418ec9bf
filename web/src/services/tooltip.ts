// The application's own tooltip. WebKitGTK draws `title` attributes as native GTK boxes that ignore
// the theme and may cover the title bar's buttons, so the pages never use them.
import type { Directive } from 'vue'

export const TIP_DELAY_MS = 450
const GAP = 6
const MARGIN = 4

export interface TipPlacement {
  left: number
  top: number
  below: boolean
}

/**
 * Where a tip of `tip` size goes for an element at `anchor` in a `view` of that size: below the
 * element when it fits, else above; centred on it and kept inside the view horizontally.
 */
export function placeTip(
  anchor: { left: number; top: number; width: number; height: number },
  tip: { width: number; height: number },
  view: { width: number; height: number },
): TipPlacement {
  const below = anchor.top + anchor.height + GAP + tip.height + MARGIN <= view.height || anchor.top - GAP - tip.height < MARGIN
  const top = below ? anchor.top + anchor.height + GAP : anchor.top - GAP - tip.height
  const centred = anchor.left + anchor.width / 2 - tip.width / 2
  const left = Math.max(MARGIN, Math.min(centred, view.width - tip.width - MARGIN))
  return { left: Math.round(left), top: Math.round(Math.max(MARGIN, top)), below }
}

interface TipState {
  text: string
  ownLabel: boolean
  timer: ReturnType<typeof setTimeout> | null
  enter: () => void
  leave: () => void
}

const states = new WeakMap<HTMLElement, TipState>()
let bubble: HTMLDivElement | null = null
let owner: HTMLElement | null = null

function bubbleElement(): HTMLDivElement {
  if (!bubble) {
    bubble = document.createElement('div')
    bubble.className = 'app-tip'
    bubble.setAttribute('role', 'tooltip')
    document.body.appendChild(bubble)
  }
  return bubble
}

function hide(el?: HTMLElement): void {
  if (el && owner !== el) return
  owner = null
  if (bubble) bubble.classList.remove('app-tip--shown')
}

function show(el: HTMLElement, text: string): void {
  if (!text || !el.isConnected) return
  const tip = bubbleElement()
  tip.textContent = text
  owner = el
  const rect = el.getBoundingClientRect()
  const place = placeTip(
    { left: rect.left, top: rect.top, width: rect.width, height: rect.height },
    { width: tip.offsetWidth, height: tip.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight },
  )
  tip.style.left = `${place.left}px`
  tip.style.top = `${place.top}px`
  tip.classList.add('app-tip--shown')
}

function textOf(value: unknown): string {
  return value === null || value === undefined || value === false ? '' : String(value)
}

// The text stays readable without hovering: for assistive technology and for tests.
function label(el: HTMLElement, state: TipState): void {
  if (state.text) el.dataset.tip = state.text
  else delete el.dataset.tip
  if (!state.ownLabel) return
  if (state.text) el.setAttribute('aria-label', state.text)
  else el.removeAttribute('aria-label')
}

/** v-tip="text": a tooltip after a short hover; empty text shows none. */
export const tipDirective: Directive<HTMLElement, unknown> = {
  mounted(el, binding) {
    const state: TipState = {
      text: textOf(binding.value),
      ownLabel: !el.hasAttribute('aria-label'),
      timer: null,
      enter: () => {
        if (state.timer) clearTimeout(state.timer)
        state.timer = setTimeout(() => show(el, state.text), TIP_DELAY_MS)
      },
      leave: () => {
        if (state.timer) clearTimeout(state.timer)
        state.timer = null
        hide(el)
      },
    }
    states.set(el, state)
    label(el, state)
    el.addEventListener('mouseenter', state.enter)
    el.addEventListener('mouseleave', state.leave)
    el.addEventListener('mousedown', state.leave)
  },
  updated(el, binding) {
    const state = states.get(el)
    if (!state) return
    state.text = textOf(binding.value)
    label(el, state)
    if (owner === el) {
      if (state.text && bubble) bubble.textContent = state.text
      else hide(el)
    }
  },
  beforeUnmount(el) {
    const state = states.get(el)
    if (!state) return
    state.leave()
    el.removeEventListener('mouseenter', state.enter)
    el.removeEventListener('mouseleave', state.leave)
    el.removeEventListener('mousedown', state.leave)
    states.delete(el)
  },
}
