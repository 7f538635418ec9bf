import type { Directive } from 'vue'

// v-resize: calls the handler with the element's border-box size whenever it changes.
type ResizeHandler = (size: { width: number; height: number }) => void
const observers = new WeakMap<HTMLElement, ResizeObserver>()

export const resizeDirective: Directive<HTMLElement, ResizeHandler> = {
  mounted(el, binding) {
    const observer = new ResizeObserver((entries) => {
      const box = entries[0]?.borderBoxSize?.[0]
      const width = box ? box.inlineSize : el.offsetWidth
      const height = box ? box.blockSize : el.offsetHeight
      binding.value?.({ width, height })
    })
    observer.observe(el, { box: 'border-box' })
    observers.set(el, observer)
  },
  unmounted(el) {
    observers.get(el)?.disconnect()
    observers.delete(el)
  },
}

// v-slide: an element that starts more than 35 px below the view slides up into place the first
// time it comes into view.
const OFFSET = 35
const slideObservers = new WeakMap<HTMLElement, IntersectionObserver>()

export const slideDirective: Directive<HTMLElement> = {
  mounted(el) {
    if (el.getBoundingClientRect().top - window.innerHeight <= OFFSET) return
    const animation = el.animate(
      [
        { transform: `translateY(${OFFSET}px)`, opacity: 0.5 },
        { transform: 'translateY(0)', opacity: 1 },
      ],
      { duration: 300, easing: 'ease-in-out', fill: 'both' },
    )
    animation.pause()
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return
      animation.play()
      observer.disconnect()
      slideObservers.delete(el)
    })
    observer.observe(el)
    slideObservers.set(el, observer)
  },
  unmounted(el) {
    slideObservers.get(el)?.disconnect()
    slideObservers.delete(el)
  },
}

// v-release-image: a picture taken out of the page lets go of its decoded pixels at once. Left
// alone they live until the element's script wrapper is collected, which in a quiet window can be
// many room switches away, so every picture seen would pile up.
export const releaseImageDirective: Directive<HTMLImageElement> = {
  unmounted(el) {
    el.removeAttribute('src')
  },
}
